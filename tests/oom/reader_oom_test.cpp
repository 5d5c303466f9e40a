// Memory running out anywhere while an answer is read, each allocation of a
// clean read failing in turn (exhaustion.h). Every run must end without a
// crash or a leak, and list only valid objects whose values are those of the
// clean read (a failure may lose values or objects, never change them).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "exhaustion.h"
#include "slab.h"
#include "test_support.h"
#include "veldir.h"
#include "veldir_request.h"
#include "veldir_xml.h"

namespace {

// Every record kind, attributes of each kind, several resources, an image
// item that takes a thumbnail, an empty class before the one that decides,
// and an object that validation drops.
const char kDocument[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
    "<container id=\"c\" parentID=\"0\" restricted=\"1\" searchable=\"1\" childCount=\"2\">"
    "<dc:title>Folder &amp; more</dc:title><upnp:class>object.container.storageFolder</upnp:class>"
    "<upnp:searchClass>object.item</upnp:searchClass><upnp:createClass>object.item</"
    "upnp:createClass>"
    "<res protocolInfo=\"http-get:*:audio/x-mpegurl:*\">http://h/c.m3u</res></container>"
    "<item id=\"i1\" parentID=\"c\" restricted=\"1\" refID=\"r\"><dc:title>Plain</dc:title>"
    "<upnp:class>object.item</upnp:class><dc:creator>C</dc:creator></item>"
    "<item id=\"i3\" parentID=\"c\" restricted=\"1\"><dc:title>Audio</dc:title>"
    "<upnp:class>object.item.audioItem</upnp:class><upnp:genre>G</upnp:genre>"
    "<dc:rights>R</dc:rights></item>"
    "<item id=\"i4\" parentID=\"c\" restricted=\"1\"><dc:title>Track</dc:title>"
    "<upnp:class></upnp:class><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<upnp:artist>A</upnp:artist><upnp:album>B</upnp:album><upnp:genre>G</upnp:genre>"
    "<res size=\"1\" duration=\"0:01\" "
    "protocolInfo=\"http-get:*:audio/mpeg:*\">http://h/4.mp3</res>"
    "<res size=\"2\">http://h/4.flac</res></item>"
    "<item id=\"i5\" parentID=\"c\" restricted=\"1\"><dc:title>Image</dc:title>"
    "<upnp:class>object.item.imageItem</upnp:class><dc:date>2020</dc:date>"
    "<res resolution=\"640x480\">http://h/5.jpg</res>"
    "<res resolution=\"160x120\">http://h/5-small.jpg</res></item>"
    "<item id=\"i6\" parentID=\"c\" restricted=\"1\"><dc:title>Photo</dc:title>"
    "<upnp:class>object.item.imageItem.photo</upnp:class><upnp:album>P</upnp:album>"
    "<res>http://h/6_JPEG_TN.jpg</res></item>"
    "<item id=\"i7\" parentID=\"c\" restricted=\"1\"><dc:title>Video</dc:title>"
    "<upnp:class>object.item.videoItem</upnp:class><upnp:actor>X</upnp:actor></item>"
    "<item id=\"i8\" parentID=\"c\" restricted=\"1\"><dc:title>Movie</dc:title>"
    "<upnp:class>object.item.videoItem.movie</upnp:class><upnp:programTitel>T</upnp:programTitel>"
    "<upnp:genre>G</upnp:genre></item>"
    "<item id=\"i9\" parentID=\"c\" restricted=\"1\"><dc:title>Broadcast</dc:title>"
    "<upnp:class>object.item.videoItem.videoBroadcast</upnp:class>"
    "<upnp:channelNr>7</upnp:channelNr></item>"
    "<item id=\"dropped\" parentID=\"c\"><dc:title>No restricted</dc:title>"
    "<upnp:class>object.item</upnp:class></item>"
    "</DIDL-Lite>";

struct Listed {
    int type;
    const MEDIA_OBJECT *object;
};

int32_t Read(BrowseResultObject **list) {
    std::string text = veldir_test::XmlEscape(kDocument);
    ACTION_CONTEXT reply = {};
    reply.result = text.data();
    return GetBrowseResult(&reply, list);
}

std::vector<Listed> Elements(const BrowseResultObject *list) {
    std::vector<Listed> out;
    for (; list != nullptr; list = list->next)
        out.push_back({list->type, static_cast<const MEDIA_OBJECT *>(list->object)});
    return out;
}

size_t ResourceCount(const MEDIA_OBJECT *object) {
    size_t n = 0;
    for (const MEDIA_RESOURCE *r = object->resources; r != nullptr; r = r->next) ++n;
    return n;
}

// Each string field of a record, by its slot; every field of the records is
// a pointer, and the resources pointer is skipped.
std::vector<const char *> Strings(const Listed &e) {
    const ITEM_CLASS *layout = FindItemClass(e.object->upnpClass);
    size_t size = e.type == BRO_TYPE_CONTAINER ? sizeof(MEDIA_CONTAINER)
                  : layout != nullptr          ? layout->size
                                               : sizeof(MEDIA_ITEM);
    std::vector<const char *> out;
    const char *const *slots = reinterpret_cast<const char *const *>(e.object);
    for (size_t i = 0; i < size / sizeof(char *); ++i)
        out.push_back(i == offsetof(MEDIA_OBJECT, resources) / sizeof(char *) ? nullptr : slots[i]);
    return out;
}

// Releases a result list at the end of a check, whichever assertion ends it.
struct Released {
    BrowseResultObject *&list;
    ~Released() {
        FreeBrowseResultList(list);
        list = nullptr;
    }
};

class ReaderOomTest : public veldir_test::LeakChecked {};

TEST_F(ReaderOomTest, EveryAllocationFailingLeavesNoLeakAndOnlyValidObjects) {
    // The clean read: what it lists.
    BrowseResultObject *clean = nullptr;
    ASSERT_EQ(Read(&clean), 0);
    const std::vector<Listed> expected = Elements(clean);
    ASSERT_EQ(expected.size(), 9u);
    std::map<std::string, size_t> byId;
    for (size_t i = 0; i < expected.size(); ++i) byId[expected[i].object->id] = i;

    unsigned long failing = 0, fullReads = 0, reducedReads = 0, refused = 0;
    BrowseResultObject *list = nullptr;
    int32_t result = 0;
    veldir_test::Scenario read;
    read.run = [&] { result = Read(&list); };
    read.check = [&](const veldir_test::Injected &injected) {
        Released released{list};
        if (result != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(list, nullptr);
            refused += injected.Any();
        }
        const std::vector<Listed> got = Elements(list);
        size_t previous = 0;
        bool complete = got.size() == expected.size();
        for (const Listed &e : got) {
            ASSERT_EQ(ValidateObject(e.object), 0);
            const ITEM_CLASS *layout = FindItemClass(e.object->upnpClass);
            if (e.type != BRO_TYPE_CONTAINER) {
                ASSERT_EQ(layout != nullptr ? layout->type : BRO_TYPE_ITEM, e.type);
            }
            auto it = byId.find(e.object->id);
            ASSERT_NE(it, byId.end()) << e.object->id;
            // Document order is kept.
            ASSERT_GE(it->second, previous);
            previous = it->second + 1;
            const Listed &want = expected[it->second];
            ASSERT_EQ(e.type, want.type);
            const auto values = Strings(e), wanted = Strings(want);
            for (size_t f = 0; f < values.size(); ++f) {
                if (values[f] == nullptr) {
                    complete = complete && wanted[f] == nullptr;
                    continue;
                }
                ASSERT_NE(wanted[f], nullptr) << "field " << f << " of " << want.object->id;
                ASSERT_STREQ(values[f], wanted[f]) << "field " << f;
            }
            ASSERT_LE(ResourceCount(e.object), ResourceCount(want.object));
            complete = complete && ResourceCount(e.object) == ResourceCount(want.object);
        }
        if (!injected.Any()) {
            EXPECT_TRUE(complete) << "a read with nothing failing lost something";
            return;
        }
        ++failing;
        (complete ? fullReads : reducedReads) += 1;
    };
    const unsigned long calls = veldir_test::Exhaust(read);
    FreeBrowseResultList(clean);
    // Benign failures (the read lost nothing that it lists, such as a value of
    // the object that validation drops anyway) are counted apart.
    std::printf(
        "%lu allocations; of %lu failing runs %lu lost something (%lu read nothing), "
        "%lu were benign\n",
        calls, failing, reducedReads, refused, fullReads);
    EXPECT_GT(reducedReads, 0u);
}

// Two classes in one item, the second naming a richer layout than the
// first: whichever allocation fails, a listed record's class names the layout
// it was created with. (The record takes the tree's copy of the first class
// text, so no copy of its own can fail and let the second fill upnpClass of a
// plain record; when the tree's copy fails, the second class chooses the
// layout, and a broadcast record is right.)
TEST_F(ReaderOomTest, ListedClassAlwaysNamesTheLayout) {
    const char doc[] =
        "<DIDL-Lite><item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>T</dc:title>"
        "<upnp:class>object.item</upnp:class>"
        "<upnp:class>object.item.videoItem.videoBroadcast</upnp:class>"
        "<upnp:payPerView>1</upnp:payPerView></item></DIDL-Lite>";
    BrowseResultObject *list = nullptr;
    int32_t result = 0;
    veldir_test::Scenario read;
    read.run = [&] {
        std::string text = veldir_test::XmlEscape(doc);
        ACTION_CONTEXT reply = {};
        reply.result = text.data();
        result = GetBrowseResult(&reply, &list);
    };
    read.check = [&](const veldir_test::Injected &injected) {
        Released released{list};
        if (!injected.Any()) {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->type, BRO_TYPE_ITEM);
        }
        // One failure alone never costs the item; failing from there on may.
        if (!injected.persistent) {
            EXPECT_EQ(result, 0);
        }
        // Whatever failed, a listed record never carries the richer class.
        for (BrowseResultObject *e = list; e != nullptr; e = e->next) {
            const ITEM_CLASS *layout =
                FindItemClass(static_cast<MEDIA_OBJECT *>(e->object)->upnpClass);
            ASSERT_NE(layout, nullptr);
            EXPECT_EQ(e->type, layout->type);
        }
    };
    veldir_test::Exhaust(read);
}

}  // namespace
