// The result records: the list operations and the release of every class.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "slab.h"
#include "test_support.h"
#include "veldir.h"
#include "veldir_request.h"

namespace {

// A field's byte offset divided by the pointer size is its index when the record is read as an
// array of pointers. FullRecord uses both slots to pick out the two fields it treats specially.
constexpr size_t kUpnpClassSlot = offsetof(MEDIA_OBJECT, upnpClass) / sizeof(char *);
constexpr size_t kResourcesSlot = offsetof(MEDIA_OBJECT, resources) / sizeof(char *);
// Slot 0 is the next link and is left out, so a resource of twelve pointers gives eleven strings.
// A field that is not a pointer would upset this count and the loops below.
constexpr size_t kResourceStrings = sizeof(MEDIA_RESOURCE) / sizeof(char *) - 1;

// The strings come from the slab heap, not from literals, because the release functions give them
// back and slab_live_blocks counts them.
char *Copy(const char *text) {
    return slab_dstrdup(text, "records_test", __LINE__);
}

// The memory is zeroed, so fields a test does not set are NULL. size may exceed sizeof(T):
// FullRecord asks for a whole record as a run of char.
template <class T>
T *NewRecord(size_t size = sizeof(T)) {
    return static_cast<T *>(slab_dcalloc(1, size, "records_test", __LINE__));
}

// A resource with every string set.
MEDIA_RESOURCE *FullResource() {
    auto *r = NewRecord<MEDIA_RESOURCE>();
    char **slots = reinterpret_cast<char **>(r);
    // Slot 0 stays NULL, so the resource is a chain of one until it is added to an object.
    for (size_t i = 1; i <= kResourceStrings; ++i) slots[i] = Copy("value");
    return r;
}

// A record of `size` bytes whose every string field is set, upnpClass to
// upnpClass (none when NULL), with `resources` full resources. Every field of
// the records is a pointer, so the record is filled as an array of them.
void *FullRecord(size_t size, const char *upnpClass, int resources) {
    void *record = NewRecord<char>(size);
    char **slots = static_cast<char **>(record);
    for (size_t i = 0; i < size / sizeof(char *); ++i) {
        // resources points to a record, not a string. It stays NULL from the zeroed allocation, so
        // the first AddResource2Object below starts from an empty list.
        if (i == kResourcesSlot) continue;
        if (i == kUpnpClassSlot)
            slots[i] = upnpClass != nullptr ? Copy(upnpClass) : nullptr;
        else
            slots[i] = Copy("value");
    }
    auto *object = static_cast<MEDIA_OBJECT *>(record);
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and cannot stand in a
    // function that returns one.
    for (int i = 0; i < resources; ++i) EXPECT_EQ(AddResource2Object(object, FullResource()), 0);
    return record;
}

bool AllZero(const void *record, size_t size) {
    std::vector<unsigned char> zero(size, 0);
    return memcmp(record, zero.data(), size) == 0;
}

class RecordsTest : public veldir_test::LeakChecked {};

// --- New_BrowseResultObject ------------------------------------------------

TEST_F(RecordsTest, NewElementRefusesNullRecordAndTypeZero) {
    // A local int can stand for the record, since the element just carries the pointer.
    int record = 0;
    EXPECT_EQ(New_BrowseResultObject(nullptr, BRO_TYPE_CONTAINER), nullptr);
    EXPECT_EQ(New_BrowseResultObject(&record, 0), nullptr);
}

TEST_F(RecordsTest, NewElementCarriesRecordAndType) {
    int record = 0;
    BrowseResultObject *e = New_BrowseResultObject(&record, BRO_TYPE_CONTAINER);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, BRO_TYPE_CONTAINER);
    EXPECT_EQ(e->object, &record);
    EXPECT_EQ(e->next, nullptr);
    // Only the element is released; the record is a local variable and must not be handed to the
    // slab heap.
    slab_cbcontext_free(e, "records_test", __LINE__);
}

TEST_F(RecordsTest, NewElementFailsWhenMemoryRunsOut) {
    int record = 0;
    slab_fail_all();
    EXPECT_EQ(New_BrowseResultObject(&record, BRO_TYPE_ITEM), nullptr);
}

// --- Add2BRO_List ------------------------------------------------------------

TEST_F(RecordsTest, ListAppendsAtTheTail) {
    BrowseResultObject e[5] = {};
    BrowseResultObject *head = nullptr;
    ASSERT_EQ(Add2BRO_List(&e[0], &head), 0);
    EXPECT_EQ(head, &e[0]);
    for (int i = 1; i < 4; ++i) ASSERT_EQ(Add2BRO_List(&e[i], &head), 0);
    EXPECT_EQ(e[2].next, &e[3]);
    EXPECT_EQ(e[3].next, nullptr);

    // A chain given as the element is appended whole.
    BrowseResultObject chain[2] = {};
    chain[0].next = &chain[1];
    ASSERT_EQ(Add2BRO_List(&chain[0], &head), 0);
    // The old tail links to the chain's first element, and the chain's own link must survive the
    // append.
    EXPECT_EQ(e[3].next, &chain[0]);
    EXPECT_EQ(chain[0].next, &chain[1]);
}

TEST_F(RecordsTest, ListRefusesNullArgumentsUnchanged) {
    BrowseResultObject e[2] = {};
    BrowseResultObject *head = &e[0];
    EXPECT_EQ(Add2BRO_List(nullptr, &head), -1);
    EXPECT_EQ(Add2BRO_List(&e[1], nullptr), -1);
    EXPECT_EQ(head, &e[0]);
    EXPECT_EQ(e[0].next, nullptr);
}

// --- AddResource2Object -------------------------------------------------------

TEST_F(RecordsTest, ResourcesKeepCallOrder) {
    MEDIA_ITEM item = {};
    MEDIA_RESOURCE r[2] = {};
    ASSERT_EQ(AddResource2Object(&item.base, &r[0]), 0);
    ASSERT_EQ(AddResource2Object(&item.base, &r[1]), 0);
    EXPECT_EQ(item.base.resources, &r[0]);
    EXPECT_EQ(r[0].next, &r[1]);
    EXPECT_EQ(r[1].next, nullptr);
    // Both refused calls must leave the chain as it was; r[1].next is read again afterwards to
    // show it.
    EXPECT_EQ(AddResource2Object(&item.base, nullptr), -1);
    EXPECT_EQ(AddResource2Object(nullptr, &r[0]), -1);
    EXPECT_EQ(r[1].next, nullptr);
}

// --- Release ----------------------------------------------------------------

TEST_F(RecordsTest, ReleaseOfNullDoesNothing) {
    FreeContainer(nullptr);
    FreeItem(nullptr, 1);
    FreeItem(nullptr, 0);
}

TEST_F(RecordsTest, ContainerGivesBackEveryBlock) {
    const size_t before = slab_live_blocks();
    // With eleven strings in a resource the sum below is 3 * 12 + 7 + 4 + 1 = 48 blocks; the 12
    // counts the resource record too.
    auto *c = static_cast<MEDIA_CONTAINER *>(
        FullRecord(sizeof(MEDIA_CONTAINER), "object.container.album.musicAlbum", 3));
    // Three resources of eleven strings, seven object strings, four container
    // strings, the record.
    EXPECT_EQ(slab_live_blocks() - before, 3 * (kResourceStrings + 1) + 7 + 4 + 1);
    FreeContainer(c);
    EXPECT_EQ(slab_live_blocks(), before);

    FreeContainer(NewRecord<MEDIA_CONTAINER>());
    EXPECT_EQ(slab_live_blocks(), before);
}

struct ReleaseCase {
    const char *upnpClass;  // NULL: no class
    size_t size;            // the layout the reader creates for that class
};

// Every class the reader creates a record for, plus the classes that fall
// back to the plain item.
std::vector<ReleaseCase> ReleaseCases() {
    std::vector<ReleaseCase> cases;
    for (const char *c :
         {"object.item", "object.item.audioItem", "object.item.audioItem.musicTrack",
          "object.item.imageItem", "object.item.imageItem.photo", "object.item.videoItem",
          "object.item.videoItem.movie", "object.item.videoItem.videoBroadcast"}) {
        // The size is taken from the library's own table, so a case follows the layout when a
        // class gains fields.
        const ITEM_CLASS *layout = FindItemClass(c);
        EXPECT_NE(layout, nullptr) << c;
        if (layout != nullptr) cases.push_back({c, layout->size});
    }
    cases.push_back({nullptr, sizeof(MEDIA_ITEM)});
    cases.push_back({"object.item.audioItem.audioBook", sizeof(MEDIA_ITEM)});
    // Only the case of one letter differs from videoItem.movie above, yet the plain size applies:
    // classes are compared case-sensitively.
    cases.push_back({"object.item.videoItem.Movie", sizeof(MEDIA_ITEM)});
    return cases;
}

class ReleaseTest : public veldir_test::LeakChecked,
                    public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, FreeItemReleasesEverything) {
    const ReleaseCase &c = GetParam();
    const size_t before = slab_live_blocks();
    // FreeItem is given a MEDIA_ITEM pointer whatever the layout, so it depends on upnpClass to
    // tell how many strings follow. A string it missed would stay in the live count.
    FreeItem(static_cast<MEDIA_ITEM *>(FullRecord(c.size, c.upnpClass, 2)), 1);
    EXPECT_EQ(slab_live_blocks(), before) << veldir_test::LiveBlocks();
}

TEST_P(ReleaseTest, KeepingTheRecordLeavesItZeroFilled) {
    const ReleaseCase &c = GetParam();
    const size_t before = slab_live_blocks();
    auto *item = static_cast<MEDIA_ITEM *>(FullRecord(c.size, c.upnpClass, 2));
    FreeItem(item, 0);
    // The check spans c.size, so fields beyond the plain item must be cleared too.
    EXPECT_TRUE(AllZero(item, c.size));
    EXPECT_EQ(slab_live_blocks(), before + 1);
    // With upnpClass now NULL, a second call gives back just the record.
    FreeItem(item, 1);
    EXPECT_EQ(slab_live_blocks(), before);
}

INSTANTIATE_TEST_SUITE_P(Classes, ReleaseTest, ::testing::ValuesIn(ReleaseCases()),
                         [](const auto &param_info) {
                             std::string name = param_info.param.upnpClass
                                                    ? param_info.param.upnpClass
                                                    : "no_class";
                             // A gtest name may hold only letters, digits and underscores, so
                             // object.item becomes object_item. The cast keeps isalnum defined for
                             // negative char values.
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST_F(RecordsTest, ResourceWithoutUrlGivesBackItsOtherStrings) {
    const size_t before = slab_live_blocks();
    auto *item = NewRecord<MEDIA_ITEM>();
    auto *r = NewRecord<MEDIA_RESOURCE>();
    // Item, resource and this string make three blocks. The missing URL must not make the release
    // pass over the resource.
    r->protocolInfo = Copy("http-get:*:audio/mpeg:*");
    ASSERT_EQ(AddResource2Object(&item->base, r), 0);
    FreeItem(item, 1);
    EXPECT_EQ(slab_live_blocks(), before);
}

}  // namespace
