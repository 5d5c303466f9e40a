/*
 * Flattens the library's nested result structs into lists of named strings that own their text.
 * Constant tables pair the char pointer members of each struct layer with a name, the CopyFields
 * overloads walk from the innermost base outwards through those tables, and CopyRecord uses the
 * element's type code to pick where that walk starts. Lookup by name is a plain scan over the
 * finished list. Nothing here keeps mutable state, so calls need no order among themselves, but
 * the source list has to stay alive until the copy returns.
 */
#include "record.h"

#include <cstddef>

namespace veldir_cli {
namespace {

// One layer of a record: the text fields it adds, in header order.
template <class T>
struct Member {
    // Every Field stores this pointer as it is, without copying the text. That works because the
    // tables hold string literals, which live as long as the program.
    const char *name;
    // A pointer to member lets one loop read any struct. It can name only a member T declares
    // itself, not one inside its base, so each layer needs its own table.
    char *T::*field;
};

// Table order is output order. This layer is copied first for every known kind, so with no null
// members a record starts with id, parentID, title.
constexpr Member<MEDIA_OBJECT> kObjectFields[] = {
    {"id", &MEDIA_OBJECT::id},
    {"parentID", &MEDIA_OBJECT::parentID},
    {"title", &MEDIA_OBJECT::title},
    {"creator", &MEDIA_OBJECT::creator},
    {"upnpClass", &MEDIA_OBJECT::upnpClass},
    {"restricted", &MEDIA_OBJECT::restricted},
    {"writeStatus", &MEDIA_OBJECT::writeStatus},
};
// Counts such as childCount are text in the library's struct too, so they are copied unconverted
// and a caller that wants a number has to parse it.
constexpr Member<MEDIA_CONTAINER> kContainerFields[] = {
    {"searchable", &MEDIA_CONTAINER::searchable},
    {"childCount", &MEDIA_CONTAINER::childCount},
    {"searchClass", &MEDIA_CONTAINER::searchClass},
    {"createClass", &MEDIA_CONTAINER::createClass},
};
constexpr Member<MEDIA_ITEM> kItemFields[] = {
    {"refID", &MEDIA_ITEM::refID},
};
constexpr Member<MEDIA_AUDIO_ITEM> kAudioItemFields[] = {
    {"genre", &MEDIA_AUDIO_ITEM::genre},
    {"description", &MEDIA_AUDIO_ITEM::description},
    {"longDescription", &MEDIA_AUDIO_ITEM::longDescription},
    {"publisher", &MEDIA_AUDIO_ITEM::publisher},
    {"language", &MEDIA_AUDIO_ITEM::language},
    {"relation", &MEDIA_AUDIO_ITEM::relation},
    {"rights", &MEDIA_AUDIO_ITEM::rights},
};
constexpr Member<MEDIA_MUSIC_TRACK> kMusicTrackFields[] = {
    {"artist", &MEDIA_MUSIC_TRACK::artist},
    {"album", &MEDIA_MUSIC_TRACK::album},
    {"originalTrackNumber", &MEDIA_MUSIC_TRACK::originalTrackNumber},
    {"playlist", &MEDIA_MUSIC_TRACK::playlist},
    {"storageMedium", &MEDIA_MUSIC_TRACK::storageMedium},
    {"contributor", &MEDIA_MUSIC_TRACK::contributor},
    {"date", &MEDIA_MUSIC_TRACK::date},
    {"albumArtURI", &MEDIA_MUSIC_TRACK::albumArtURI},
};
// Several names recur in the audio and video tables, but they are members of unrelated structs, so
// the rows cannot be shared.
constexpr Member<MEDIA_IMAGE_ITEM> kImageItemFields[] = {
    {"longDescription", &MEDIA_IMAGE_ITEM::longDescription},
    {"storageMedium", &MEDIA_IMAGE_ITEM::storageMedium},
    {"rating", &MEDIA_IMAGE_ITEM::rating},
    {"description", &MEDIA_IMAGE_ITEM::description},
    {"publisher", &MEDIA_IMAGE_ITEM::publisher},
    {"date", &MEDIA_IMAGE_ITEM::date},
    {"rights", &MEDIA_IMAGE_ITEM::rights},
    {"albumArtURI", &MEDIA_IMAGE_ITEM::albumArtURI},
};
constexpr Member<MEDIA_PHOTO> kPhotoFields[] = {
    {"album", &MEDIA_PHOTO::album},
};
constexpr Member<MEDIA_VIDEO_ITEM> kVideoItemFields[] = {
    {"genre", &MEDIA_VIDEO_ITEM::genre},
    {"genreId", &MEDIA_VIDEO_ITEM::genreId},
    {"genreType", &MEDIA_VIDEO_ITEM::genreType},
    {"longDescription", &MEDIA_VIDEO_ITEM::longDescription},
    {"producer", &MEDIA_VIDEO_ITEM::producer},
    {"rating", &MEDIA_VIDEO_ITEM::rating},
    {"actor", &MEDIA_VIDEO_ITEM::actor},
    {"director", &MEDIA_VIDEO_ITEM::director},
    {"description", &MEDIA_VIDEO_ITEM::description},
    {"publisher", &MEDIA_VIDEO_ITEM::publisher},
    {"language", &MEDIA_VIDEO_ITEM::language},
    {"relation", &MEDIA_VIDEO_ITEM::relation},
    {"playbackCount", &MEDIA_VIDEO_ITEM::playbackCount},
    {"lastPlaybackTime", &MEDIA_VIDEO_ITEM::lastPlaybackTime},
    {"lastPlaybackPosition", &MEDIA_VIDEO_ITEM::lastPlaybackPosition},
    {"recordedDayOfWeek", &MEDIA_VIDEO_ITEM::recordedDayOfWeek},
    {"srsRecordScheduleID", &MEDIA_VIDEO_ITEM::srsRecordScheduleID},
    {"albumArtURI", &MEDIA_VIDEO_ITEM::albumArtURI},
};
constexpr Member<MEDIA_MOVIE> kMovieFields[] = {
    {"storageMedium", &MEDIA_MOVIE::storageMedium},
    {"DVDRegionCode", &MEDIA_MOVIE::DVDRegionCode},
    {"channelName", &MEDIA_MOVIE::channelName},
    {"scheduledStartTime", &MEDIA_MOVIE::scheduledStartTime},
    {"scheduledEndTime", &MEDIA_MOVIE::scheduledEndTime},
    {"programTitle", &MEDIA_MOVIE::programTitle},
    {"seriesTitle", &MEDIA_MOVIE::seriesTitle},
    {"episodeCount", &MEDIA_MOVIE::episodeCount},
    {"episodeNr", &MEDIA_MOVIE::episodeNr},
};
constexpr Member<MEDIA_VIDEO_BROADCAST> kVideoBroadcastFields[] = {
    {"icon", &MEDIA_VIDEO_BROADCAST::icon},
    {"region", &MEDIA_VIDEO_BROADCAST::region},
    {"channelNr", &MEDIA_VIDEO_BROADCAST::channelNr},
    {"signalStrength", &MEDIA_VIDEO_BROADCAST::signalStrength},
    {"signalLocked", &MEDIA_VIDEO_BROADCAST::signalLocked},
    {"tuned", &MEDIA_VIDEO_BROADCAST::tuned},
    {"recordable", &MEDIA_VIDEO_BROADCAST::recordable},
    {"callSign", &MEDIA_VIDEO_BROADCAST::callSign},
    {"price", &MEDIA_VIDEO_BROADCAST::price},
    {"payPerView", &MEDIA_VIDEO_BROADCAST::payPerView},
};
// Resources have no CopyFields overload; CopyRecord applies this single table to each node of the
// list. The next link is not text and stays out of it.
constexpr Member<MEDIA_RESOURCE> kResourceFields[] = {
    {"url", &MEDIA_RESOURCE::url},
    {"protocolInfo", &MEDIA_RESOURCE::protocolInfo},
    {"size", &MEDIA_RESOURCE::size},
    {"duration", &MEDIA_RESOURCE::duration},
    {"bitrate", &MEDIA_RESOURCE::bitrate},
    {"sampleFrequency", &MEDIA_RESOURCE::sampleFrequency},
    {"bitsPerSample", &MEDIA_RESOURCE::bitsPerSample},
    {"nrAudioChannels", &MEDIA_RESOURCE::nrAudioChannels},
    {"resolution", &MEDIA_RESOURCE::resolution},
    {"colorDepth", &MEDIA_RESOURCE::colorDepth},
    {"protection", &MEDIA_RESOURCE::protection},
};

// N is deduced from the table, so rows can be added without updating a count. The function only
// appends, which is what lets several layers stack up in one list.
template <class T, size_t N>
void CopyLayer(const T &record, const Member<T> (&layer)[N], std::vector<Field> &out) {
    // A null member leaves no entry, while an empty string is kept as a Field with an empty value,
    // so the two stay distinguishable. Building the Field copies the characters up to the NUL.
    for (const Member<T> &m : layer)
        if (record.*m.field != nullptr) out.emplace_back(m.name, record.*m.field);
}

// Each record begins with the whole of its base, so a record is copied by
// copying its base first and then its own layer.
void CopyFields(const MEDIA_OBJECT &r, std::vector<Field> &out) {
    // The innermost layer has no base, so the chain of overloads ends here.
    CopyLayer(r, kObjectFields, out);
}
void CopyFields(const MEDIA_CONTAINER &r, std::vector<Field> &out) {
    // The static type of r.base selects the next overload. Copying the base first also settles
    // lookups: Find returns the first entry with a name, so if two layers shared one, the inner
    // layer's value would win.
    CopyFields(r.base, out);
    CopyLayer(r, kContainerFields, out);
}
void CopyFields(const MEDIA_ITEM &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kItemFields, out);
}
void CopyFields(const MEDIA_AUDIO_ITEM &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kAudioItemFields, out);
}
void CopyFields(const MEDIA_MUSIC_TRACK &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kMusicTrackFields, out);
}
void CopyFields(const MEDIA_IMAGE_ITEM &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kImageItemFields, out);
}
void CopyFields(const MEDIA_PHOTO &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kPhotoFields, out);
}
void CopyFields(const MEDIA_VIDEO_ITEM &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kVideoItemFields, out);
}
void CopyFields(const MEDIA_MOVIE &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kMovieFields, out);
}
void CopyFields(const MEDIA_VIDEO_BROADCAST &r, std::vector<Field> &out) {
    CopyFields(r.base, out);
    CopyLayer(r, kVideoBroadcastFields, out);
}

// Hides the record type behind a common signature so that all copiers fit in one table. The cast
// is unchecked: object must really point to a T, or members are read from the wrong layout. Only
// the fields are filled; the type and the resources are left to CopyRecord.
template <class T>
void CopyAs(const void *object, Record &out) {
    CopyFields(*static_cast<const T *>(object), out.fields);
}

// Ties a type code to its output name and to the copier for its struct.
struct Kind {
    int type;
    const char *name;
    void (*copy)(const void *object, Record &out);
};

// A new kind needs a row here and a CopyFields overload for its struct. Without a row, TypeName
// gives "unknown" and CopyRecord returns no fields. Rows are matched by equality, so the codes
// need not be contiguous.
constexpr Kind kKinds[] = {
    {BRO_TYPE_ITEM, "item", CopyAs<MEDIA_ITEM>},
    {BRO_TYPE_CONTAINER, "container", CopyAs<MEDIA_CONTAINER>},
    {BRO_TYPE_AUDIO_ITEM, "audio_item", CopyAs<MEDIA_AUDIO_ITEM>},
    {BRO_TYPE_MUSIC_TRACK, "music_track", CopyAs<MEDIA_MUSIC_TRACK>},
    {BRO_TYPE_IMAGE_ITEM, "image_item", CopyAs<MEDIA_IMAGE_ITEM>},
    {BRO_TYPE_PHOTO, "photo", CopyAs<MEDIA_PHOTO>},
    {BRO_TYPE_VIDEO_ITEM, "video_item", CopyAs<MEDIA_VIDEO_ITEM>},
    {BRO_TYPE_MOVIE, "movie", CopyAs<MEDIA_MOVIE>},
    {BRO_TYPE_VIDEO_BROADCAST, "video_broadcast", CopyAs<MEDIA_VIDEO_BROADCAST>},
};

// The result points into the constant table and stays valid for the whole run.
const Kind *FindKind(int type) {
    for (const Kind &k : kKinds)
        if (k.type == type) return &k;
    // Null is an ordinary result for an unlisted code, and both callers test for it.
    return nullptr;
}

// Compares contents, case-sensitively. The returned pointer refers into the vector, so it is good
// only until that vector is changed or destroyed.
const std::string *Find(const std::vector<Field> &fields, std::string_view name) {
    for (const Field &f : fields)
        if (name == f.first) return &f.second;
    return nullptr;
}

}  // namespace

const std::string *Resource::Get(std::string_view name) const {
    return Find(fields, name);
}

const std::string *Record::Get(std::string_view name) const {
    return Find(fields, name);
}

// The view refers to the record's own string and must not outlive it. Absent and empty fields look
// the same here; Get tells them apart.
std::string_view Record::Text(std::string_view name) const {
    const std::string *value = Get(name);
    return value ? std::string_view(*value) : std::string_view();
}

const char *TypeName(int type) {
    const Kind *kind = FindKind(type);
    return kind ? kind->name : "unknown";
}

Record CopyRecord(const BrowseResultObject &element) {
    Record record;
    // Set before the early return below, so that even an element that cannot be copied keeps its
    // code.
    record.type = element.type;
    const Kind *kind = FindKind(element.type);
    // This has to come before the cast to MEDIA_OBJECT, which relies on a known layout. A null
    // object ends the same way as an unknown type: a code with no fields and no resources.
    if (kind == nullptr || element.object == nullptr) return record;
    kind->copy(element.object, record);
    // Every record begins with a MEDIA_OBJECT, which holds the resources.
    const auto *object = static_cast<const MEDIA_OBJECT *>(element.object);
    // Follows the links in list order. A resource whose members are all null still adds an entry,
    // so the count matches the library's list.
    for (const MEDIA_RESOURCE *res = object->resources; res != nullptr; res = res->next) {
        Resource copy;
        CopyLayer(*res, kResourceFields, copy.fields);
        record.resources.push_back(std::move(copy));
    }
    return record;
}

// A null head gives an empty vector. Elements of unknown type are kept as bare records, so
// positions match the source list.
std::vector<Record> CopyList(const BrowseResultObject *head) {
    std::vector<Record> records;
    for (const BrowseResultObject *e = head; e != nullptr; e = e->next)
        records.push_back(CopyRecord(*e));
    return records;
}

}  // namespace veldir_cli
