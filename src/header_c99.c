/* Compiled as C99 with -pedantic: the public header must stay plain C. */
#include "veldir.h"

int veldir_header_c99_probe(void);
int veldir_header_c99_probe(void) {
    BrowseResult result = {0};
    MEDIA_VIDEO_BROADCAST broadcast = {0};
    return result.numberReturned +
           (broadcast.base.base.base.title == 0 ? BRO_TYPE_VIDEO_BROADCAST : 0);
}
