// The property sets of the captured NOTIFYs of rygel and gerbera, and the
// shapes a property set can take or must not.
#include "propertyset.h"

#include <gtest/gtest.h>

#include "stack_data.h"

namespace {

using vupnp::ContainerUpdate;
using vupnp::PropertySet;
using vupnp::ReadPropertySet;
using Pairs = std::vector<ContainerUpdate>;

// Inserts the properties as they are and binds the prefix e on the root, so what Property writes
// is only well-formed inside it.
std::string Set(const std::string &properties) {
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" +
           properties + "</e:propertyset>";
}

// The value goes in unescaped, which lets a test pass entities, a CDATA section or child elements;
// a literal & or < has to be escaped by the caller.
std::string Property(const std::string &name, const std::string &value) {
    return "<e:property><" + name + ">" + value + "</" + name + "></e:property>";
}

// A failed read is reported with the body and yields an empty set, so the caller's checks go on
// without dereferencing an empty optional.
PropertySet MustRead(const std::string &body) {
    std::optional<PropertySet> set = ReadPropertySet(body);
    EXPECT_TRUE(set) << body;
    return set.value_or(PropertySet{});
}

PropertySet Capture(const char *name) {
    return MustRead(stack_test::HttpBody(veldir_test::ReadCase(name)));
}

const std::string kMusic = "f42c256975e895d45c0cb30cc2c51a27";

TEST(PropertySetTest, RygelsEventsTellWhatChanged) {
    // The first: LastChange of the scan, ContainerUpdateIDs, SystemUpdateID.
    PropertySet first = Capture("servers/rygel/gena/notify-01.http");
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.system_update_id, 82u);
    // ASSERT rather than EXPECT, because the lines below index up to element 13.
    ASSERT_GE(first.containers.size(), 14u);
    EXPECT_EQ(first.containers[0], ContainerUpdate("6cfbd16b59d7b481f154c9d9949ee617", "22"));
    EXPECT_EQ(first.containers[13], ContainerUpdate("0", "82"));
    // LastChange and ContainerUpdateIDs come in the same event and may name the same container;
    // the reader has to merge them into one entry.
    for (size_t i = 0; i < first.containers.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(first.containers[i].first, first.containers[j].first) << "named twice";

    // After a file was copied into the music folder: the containers alone,
    // then SystemUpdateID alone, then LastChange alone.
    EXPECT_EQ(Capture("servers/rygel/gena/notify-02.http").containers,
              (Pairs{{kMusic, "88"},
                     {"virtual-parent:object.item.audioItem.musicTrack", "89"},
                     {"virtual-parent:object.item.imageItem.photo", "90"},
                     {"virtual-parent:object.item.playlistItem", "91"},
                     {"0", "92"}}));
    // A variable the event does not carry leaves the optional empty, which differs from an id of
    // 0.
    EXPECT_FALSE(Capture("servers/rygel/gena/notify-02.http").system_update_id);
    PropertySet third = Capture("servers/rygel/gena/notify-03.http");
    EXPECT_EQ(third.system_update_id, 92u);
    EXPECT_TRUE(third.containers.empty());
    PropertySet last = Capture("servers/rygel/gena/notify-04.http");
    EXPECT_TRUE(last.changed);
    EXPECT_EQ(last.system_update_id, 92u) << "LastChange's highest updateID";
    EXPECT_EQ(last.containers, (Pairs{{kMusic, "88"}, {"0", "92"}}));
}

TEST(PropertySetTest, GerberasFirstEvent) {
    for (const char *name :
         {"servers/gerbera/gena/notify-01.http", "servers/gerbera/gena/notify-02.http"}) {
        PropertySet set = Capture(name);
        // An empty optional does not equal 0u, so this also proves that the id was present.
        EXPECT_EQ(set.system_update_id, 0u);
        EXPECT_EQ(set.containers, (Pairs{{"0", "1"}}));
    }
}

TEST(PropertySetTest, ShapesOfAPropertySet) {
    // The set is well-formed and thus read, but TransferIDs alone must not count as a change.
    PropertySet none = MustRead(Set(Property("TransferIDs", "")));
    EXPECT_FALSE(none.changed) << "no variable of the content";
    // A value that is no number does not spoil the set: the change is still reported, only the id
    // stays empty.
    PropertySet unreadable = MustRead(Set(Property("SystemUpdateID", "many")));
    EXPECT_TRUE(unreadable.changed);
    EXPECT_FALSE(unreadable.system_update_id);
    PropertySet escaped =
        MustRead(Set(Property("ContainerUpdateIDs", "a\\,b,3,&amp;x, 4 ,dangling") +
                     Property("SystemUpdateID", "<![CDATA[ 4294967295 ]]>")));
    // The escaped comma stays part of the first id and keeps its backslash, &amp; is decoded
    // before the split, the blanks around 4 are dropped, and dangling, having no update id, is
    // left out.
    EXPECT_EQ(escaped.containers, (Pairs{{"a\\,b", "3"}, {"&x", "4"}}));
    // The largest 32-bit unsigned value, read from a CDATA section with blanks around it.
    EXPECT_EQ(escaped.system_update_id, 4294967295u);
    // LastChange written as markup rather than escaped; a repeated container
    // keeps its highest update id, one ContainerUpdateIDs names keeps its own.
    PropertySet markup = MustRead(
        Set(Property("ContainerUpdateIDs", "c,5") +
            Property("LastChange",
                     "<StateEvent><objAdd objID=\"i1\" objParentID=\"c\" updateID=\"6\"/>"
                     "<objMod objID=\"p,q\" updateID=\"8\"/><objMod objID=\"p,q\" updateID=\"7\"/>"
                     "<objDel objID=\"i2\" updateID=\"9\"/></StateEvent>")));
    // objAdd names c as the parent with 6, but ContainerUpdateIDs already gave it 5, which stays.
    // Of 8 and 7 for p,q the higher wins, and its comma comes out escaped, as in a
    // ContainerUpdateIDs text.
    EXPECT_EQ(markup.containers, (Pairs{{"c", "5"}, {"p\\,q", "8"}}));
    // The 9 comes from objDel: i2 is not listed as a container, yet its updateID counts towards
    // the highest.
    EXPECT_EQ(markup.system_update_id, 9u);
    // Without the prefix, with a byte order mark and trailing NULs.
    EXPECT_EQ(MustRead("\xEF\xBB\xBF<propertyset><property><SystemUpdateID>3</SystemUpdateID>"
                       "</property></propertyset>\n" +
                       std::string(3, '\0'))
                  .system_update_id,
              3u);

    // Each of these must give no set at all, unlike the unreadable number above. In the cut off
    // case the root's start takes 77 characters and the value ends at 106, so 120 falls inside the
    // closing tag of SystemUpdateID.
    const struct {
        const char *name;
        std::string body;
    } malformed[] = {
        {"empty", ""},
        {"no XML", "SystemUpdateID=3"},
        {"another root", "<e:other><e:property/></e:other>"},
        {"a variable outside a property",
         "<e:propertyset><SystemUpdateID>1</SystemUpdateID>"
         "</e:propertyset>"},
        {"cut off", Set(Property("SystemUpdateID", "1")).substr(0, 120)},
        {"unclosed", "<e:propertyset><e:property><SystemUpdateID>1</SystemUpdateID></e:property>"},
        {"two roots", Set("") + Set("")},
        {"broken markup", Set("<e:property><SystemUpdateID>1</SystemUpdateID></e:property><")},
    };
    for (const auto &m : malformed) EXPECT_FALSE(ReadPropertySet(m.body)) << m.name;
}

TEST(PropertySetTest, ContainerUpdateIdsSplitAndJoin) {
    EXPECT_EQ(vupnp::SplitContainerUpdateIds(""), Pairs{});
    EXPECT_EQ(vupnp::SplitContainerUpdateIds("a"), Pairs{});
    // The text holds two backslashes before the comma: they are an escaped backslash, so the comma
    // separates. The id keeps both.
    EXPECT_EQ(vupnp::SplitContainerUpdateIds("a,1,b\\\\,2"), (Pairs{{"a", "1"}, {"b\\\\", "2"}}));
    // Ids are held in escaped form, so joining adds no further backslashes.
    EXPECT_EQ(vupnp::JoinContainerUpdateIds({{"a\\,b", "1"}, {"0", "2"}}), "a\\,b,1,0,2");
    EXPECT_EQ(vupnp::JoinContainerUpdateIds({}), "");
}

}  // namespace
