// Real answers read without loss. Every expectation below was written from
// reading the document, not from running the reader.
//
// tests/cases/servers/: "Result" values captured from minidlna 1.3.0, gerbera
// 1.1.0 and rygel 0.42.1, still escaped. ../shared/corpus/public/: samples
// from other projects' test suites, read in place (skipped when absent): the
// plain DIDL-Lite documents are escaped once here, as an answer carries them;
// the SOAP answers give their Result text as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "test_support.h"
#include "veldir.h"
#include "veldir_request.h"

namespace {

std::string Str(const char *text) {
    return text != nullptr ? text : "(null)";
}

// The text between <Result> and </Result> of a SOAP answer.
std::string ResultOf(const std::string &soap) {
    const size_t start = soap.find("<Result>");
    const size_t end = soap.find("</Result>");
    if (start == std::string::npos || end == std::string::npos) return "";
    return soap.substr(start + 8, end - start - 8);
}

// One answer read into a result list, released at the end of the scope.
class Answer {
  public:
    explicit Answer(std::string escaped) : text_(std::move(escaped)) {
        ACTION_CONTEXT reply = {};
        reply.result = text_.data();
        result_ = GetBrowseResult(&reply, &list_);
        for (BrowseResultObject *e = list_; e != nullptr; e = e->next) elements_.push_back(e);
    }
    ~Answer() { FreeBrowseResultList(list_); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;

    int32_t result() const { return result_; }
    size_t size() const { return elements_.size(); }
    int type(size_t i) const { return elements_.at(i)->type; }
    const MEDIA_OBJECT *object(size_t i) const {
        return static_cast<const MEDIA_OBJECT *>(elements_.at(i)->object);
    }
    template <class T>
    const T *as(size_t i, int expectedType) const {
        EXPECT_EQ(type(i), expectedType) << "object " << i;
        return type(i) == expectedType ? static_cast<const T *>(elements_.at(i)->object) : nullptr;
    }
    std::vector<const MEDIA_RESOURCE *> resources(size_t i) const {
        std::vector<const MEDIA_RESOURCE *> out;
        for (const MEDIA_RESOURCE *r = object(i)->resources; r != nullptr; r = r->next)
            out.push_back(r);
        return out;
    }

  private:
    std::string text_;
    BrowseResultObject *list_ = nullptr;
    int32_t result_ = -1;
    std::vector<BrowseResultObject *> elements_;
};

// --- the servers' answers: every object of every document ---------------------

struct Expected {
    int type;
    const char *id;
    const char *parentID;
    const char *title;
    const char *upnpClass;
};

struct Document {
    const char *file;  // under tests/cases/servers
    std::vector<Expected> objects;
};

const char kFolder[] = "object.container.storageFolder";
const char kContainer[] = "object.container";
const char kAlbum[] = "object.container.album.musicAlbum";
const char kTrack[] = "object.item.audioItem.musicTrack";
const char kRygelAlbum[] = "virtual-container:192a8eb81ecd13a9ca32e3fca1d00818";

std::vector<Document> Documents() {
    const std::vector<Expected> gerberaRoot = {{2, "0", "-1", "Root", kContainer}};
    const std::vector<Expected> gerberaTop = {{2, "8", "0", "Audio", kContainer},
                                              {2, "1", "0", "PC Directory", kContainer},
                                              {2, "31", "0", "Photos", kContainer},
                                              {2, "198", "0", "Playlists", kContainer},
                                              {2, "274", "0", "Video", kContainer}};
    return {
        {"minidlna/didl/07-browse-meta-0.escaped.xml", {{2, "0", "-1", "root", kFolder}}},
        {"minidlna/didl/08-browse-children-0.escaped.xml",
         {{2, "64", "0", "Browse Folders", kFolder},
          {2, "1", "0", "Music", kFolder},
          {2, "3", "0", "Pictures", kFolder},
          {2, "2", "0", "Video", kFolder}}},
        {"minidlna/didl/13-browse-children-photos.escaped.xml",
         {{2, "3$B", "3", "All Pictures", kFolder},
          {2, "3$D2", "3", "Camera", kFolder},
          {2, "3$C", "3", "Date Taken", kFolder},
          {2, "3$16", "3", "Folders", kFolder},
          {2, "3$FF0", "3", "Recently Added", kFolder}}},
        {"minidlna/didl/15-browse-children-videos.escaped.xml",
         {{2, "2$8", "2", "All Video", kFolder},
          {2, "2$15", "2", "Folders", kFolder},
          {2, "2$FF0", "2", "Recently Added", kFolder}}},
        {"minidlna/didl/19-browse-meta-album-rock.escaped.xml",
         {{2, "1$7$0", "1$7", "Rock & Roll <Live>", kAlbum}}},
        {"minidlna/didl/20-browse-children-album-rock.escaped.xml",
         {{4, "1$7$0$0", "1$7$0", "Intro & Overture", kTrack},
          {4, "1$7$0$1", "1$7$0", "Less <than> More", kTrack},
          {4, "1$7$0$2", "1$7$0", "She said \"Hello\"", kTrack},
          {4, "1$7$0$3", "1$7$0", "Don't Stop", kTrack},
          {4, "1$7$0$4", "1$7$0", "Tom & Jerry", kTrack}}},
        {"minidlna/didl/25-browse-meta-item-tom-and-jerry.escaped.xml",
         {{4, "1$7$0$4", "1$7$0", "Tom & Jerry", kTrack}}},
        {"minidlna/didl/40-search-audio-title-Tom.escaped.xml",
         {{4, "64$0$0$0$4", "64$0$0$0", "Tom & Jerry", kTrack}}},

        {"gerbera/didl/07-browse-meta-0.escaped.xml", gerberaRoot},
        {"gerbera/didl/08-browse-children-0.escaped.xml", gerberaTop},
        {"gerbera/didl/13-browse-children-photos.escaped.xml",
         {{2, "32", "31", "All Photos", kContainer},
          {2, "295", "31", "Date", kContainer},
          {2, "34", "31", "Directories", kContainer},
          {2, "291", "31", "Year", kContainer}}},
        {"gerbera/didl/15-browse-children-videos.escaped.xml",
         {{2, "275", "274", "All Video", kContainer},
          {2, "277", "274", "Directories", kContainer}}},
        {"gerbera/didl/19-browse-meta-album-rock.escaped.xml",
         {{2, "18", "17", "Rock & Roll <Live>", kAlbum}}},
        {"gerbera/didl/20-browse-children-album-rock.escaped.xml",
         {{4, "53", "18", "Intro & Overture", kTrack},
          {4, "44", "18", "Less <than> More", kTrack},
          {4, "19", "18", "She said \"Hello\"", kTrack},
          {4, "62", "18", "Don't Stop", kTrack},
          {4, "71", "18", "Tom & Jerry", kTrack}}},
        {"gerbera/didl/25-browse-meta-item-tom-and-jerry.escaped.xml",
         {{4, "71", "18", "Tom & Jerry", kTrack}}},
        // gerbera reads an unknown ObjectID as the root.
        {"gerbera/didl/75-err-browse-meta-unknown-id.escaped.xml", gerberaRoot},
        {"gerbera/didl/76-err-browse-children-unknown-id.escaped.xml", gerberaTop},

        {"rygel/didl/07-browse-meta-0.escaped.xml",
         {{2, "0", "-1", "root\xe2\x80\x99s media", kContainer}}},
        {"rygel/didl/08-browse-children-0.escaped.xml",
         {{2, "Filesystem", "0", "Files & Folders", kContainer},
          {2, "virtual-parent:object.item.audioItem.musicTrack", "0", "Music", kContainer},
          {2, "virtual-parent:object.item.imageItem.photo", "0", "Pictures", kContainer},
          {2, "virtual-parent:object.item.playlistItem", "0", "Playlists", kContainer},
          {2, "virtual-parent:object.item.videoItem", "0", "Videos", kContainer}}},
        {"rygel/didl/13-browse-children-photos.escaped.xml",
         {{2, "virtual-container:149f47dee7c69184bb5f8099e34ce2f1",
           "virtual-parent:object.item.imageItem.photo", "All", kContainer},
          {2, "virtual-container:8aad605e3167ddf75e5a2dc4b405a9d5",
           "virtual-parent:object.item.imageItem.photo", "Year", kContainer}}},
        {"rygel/didl/15-browse-children-videos.escaped.xml",
         {{2, "virtual-container:7fc70ba12a00b01a687b858dd95fcf09",
           "virtual-parent:object.item.videoItem", "All", kContainer},
          {2, "virtual-container:d2c3f00c26bd4050c272e777bb7542f7",
           "virtual-parent:object.item.videoItem", "Year", kContainer}}},
        {"rygel/didl/19-browse-meta-album-rock.escaped.xml",
         {{2, kRygelAlbum, "0", "Rock & Roll <Live>", kAlbum}}},
        {"rygel/didl/20-browse-children-album-rock.escaped.xml",
         {{4, "virtual-id:192a8eb81ecd13a9ca32e3fca1d00818:0cb2d8355d04393c748258a3c1783552",
           kRygelAlbum, "Intro & Overture", kTrack},
          {4, "virtual-id:192a8eb81ecd13a9ca32e3fca1d00818:e4b391d9c1d66d9166fa1a013d3f977e",
           kRygelAlbum, "Less <than> More", kTrack},
          {4, "virtual-id:192a8eb81ecd13a9ca32e3fca1d00818:28d6ae55d6f122476b277ac8bb7a0a2c",
           kRygelAlbum, "She said \"Hello\"", kTrack},
          {4, "virtual-id:192a8eb81ecd13a9ca32e3fca1d00818:f96b2b9b0e8af0b47919768e889abe78",
           kRygelAlbum, "Don't Stop", kTrack},
          {4, "virtual-id:192a8eb81ecd13a9ca32e3fca1d00818:5a32e1a37e2e35e16d173f917f2f74c6",
           kRygelAlbum, "Tom & Jerry", kTrack}}},
        {"rygel/didl/25-browse-meta-item-tom-and-jerry.escaped.xml",
         {{4, "virtual-id:192a8eb81ecd13a9ca32e3fca1d00818:5a32e1a37e2e35e16d173f917f2f74c6",
           kRygelAlbum, "Tom & Jerry", kTrack}}},
        {"rygel/didl/40-search-audio-title-Tom.escaped.xml",
         {{4, "5a32e1a37e2e35e16d173f917f2f74c6", "13067fab48db566269cf80d37ff60535", "Tom & Jerry",
           kTrack}}},
    };
}

class ServerDocumentTest : public veldir_test::LeakChecked,
                           public ::testing::WithParamInterface<Document> {};

TEST_P(ServerDocumentTest, EveryObjectInOrder) {
    const Document &d = GetParam();
    Answer a(veldir_test::ReadCase(std::string("servers/") + d.file));
    ASSERT_EQ(a.result(), 0);
    ASSERT_EQ(a.size(), d.objects.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const Expected &e = d.objects[i];
        SCOPED_TRACE("object " + std::to_string(i));
        EXPECT_EQ(a.type(i), e.type);
        EXPECT_EQ(Str(a.object(i)->id), e.id);
        EXPECT_EQ(Str(a.object(i)->parentID), e.parentID);
        EXPECT_EQ(Str(a.object(i)->title), e.title);
        EXPECT_EQ(Str(a.object(i)->upnpClass), e.upnpClass);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerDocumentTest, ::testing::ValuesIn(Documents()),
                         [](const auto &param_info) {
                             std::string name = param_info.param.file;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name.substr(0, name.find("_escaped"));
                         });

// --- the servers' answers: fields ----------------------------------------------

class ServerFieldsTest : public veldir_test::LeakChecked {
  protected:
    static std::string Server(const char *file) {
        return veldir_test::ReadCase(std::string("servers/") + file);
    }
};

TEST_F(ServerFieldsTest, MinidlnaRootContainer) {
    Answer a(Server("minidlna/didl/07-browse-meta-0.escaped.xml"));
    ASSERT_EQ(a.size(), 1u);
    const auto *c = a.as<MEDIA_CONTAINER>(0, BRO_TYPE_CONTAINER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Str(c->base.restricted), "1");
    EXPECT_EQ(Str(c->searchable), "1");
    EXPECT_EQ(Str(c->childCount), "4");
    // Three searchClass children come before the title; the first is kept.
    EXPECT_EQ(Str(c->searchClass), "object.item.audioItem");
    EXPECT_EQ(c->createClass, nullptr);
    EXPECT_EQ(c->base.resources, nullptr);
}

TEST_F(ServerFieldsTest, MinidlnaAlbumTrack) {
    Answer a(Server("minidlna/didl/25-browse-meta-item-tom-and-jerry.escaped.xml"));
    ASSERT_EQ(a.size(), 1u);
    const auto *t = a.as<MEDIA_MUSIC_TRACK>(0, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Str(t->base.base.refID), "64$0$0$0$4");
    EXPECT_EQ(Str(t->base.base.base.creator), "Ann & The Band");
    EXPECT_EQ(Str(t->date), "1999-01-01");
    EXPECT_EQ(Str(t->artist), "Ann & The Band");
    EXPECT_EQ(Str(t->album), "Rock & Roll <Live>");
    EXPECT_EQ(Str(t->base.genre), "Rock");
    EXPECT_EQ(Str(t->originalTrackNumber), "5");
    EXPECT_EQ(Str(t->albumArtURI), "http://127.0.0.2:8200/AlbumArt/1-34.jpg");
    auto res = a.resources(0);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(Str(res[0]->url), "http://127.0.0.2:8200/MediaItems/34.mp3");
    EXPECT_EQ(Str(res[0]->size), "49095");
    EXPECT_EQ(Str(res[0]->duration), "0:00:03.056");
    EXPECT_EQ(Str(res[0]->bitrate), "128000");
    EXPECT_EQ(Str(res[0]->sampleFrequency), "44100");
    EXPECT_EQ(Str(res[0]->nrAudioChannels), "2");
    EXPECT_EQ(Str(res[0]->protocolInfo),
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(res[0]->bitsPerSample, nullptr);
    EXPECT_EQ(res[0]->resolution, nullptr);
}

TEST_F(ServerFieldsTest, MinidlnaAlbumContainerIgnoresItemProperties) {
    Answer a(Server("minidlna/didl/19-browse-meta-album-rock.escaped.xml"));
    ASSERT_EQ(a.size(), 1u);
    const auto *c = a.as<MEDIA_CONTAINER>(0, BRO_TYPE_CONTAINER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Str(c->base.creator), "Ann & The Band");
    EXPECT_EQ(Str(c->childCount), "5");
    EXPECT_EQ(c->searchClass, nullptr);
}

TEST_F(ServerFieldsTest, GerberaTrackKeepsTheFirstArtist) {
    Answer a(Server("gerbera/didl/20-browse-children-album-rock.escaped.xml"));
    ASSERT_EQ(a.size(), 5u);
    const auto *t = a.as<MEDIA_MUSIC_TRACK>(3, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(t, nullptr);
    // gerbera writes the title's apostrophe as an entity, escaped again by
    // the answer.
    EXPECT_EQ(Str(t->base.base.base.title), "Don't Stop");
    // The second upnp:artist carries role="AlbumArtist"; the first one stays.
    EXPECT_EQ(Str(t->artist), "Ann & The Band");
    EXPECT_EQ(Str(t->base.description),
              "Ann & The Band, Rock & Roll <Live>, Don't Stop, 1999, Rock");
    EXPECT_EQ(Str(t->originalTrackNumber), "4");
    EXPECT_EQ(t->base.base.refID, nullptr);
    EXPECT_EQ(Str(t->albumArtURI), "http://127.0.0.2:49152/content/media/object_id/30/res_id/0");
    auto res = a.resources(3);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(Str(res[0]->url),
              "http://127.0.0.2:49152/content/media/object_id/62/res_id/0/ext/file.mp3");
    EXPECT_EQ(Str(res[0]->bitrate), "16201");
    EXPECT_EQ(Str(res[0]->duration), "00:00:03.0");
    EXPECT_EQ(Str(res[0]->protocolInfo), "http-get:*:audio/mpeg:*");
}

TEST_F(ServerFieldsTest, RygelRootContainerWithPlaylistResources) {
    Answer a(Server("rygel/didl/07-browse-meta-0.escaped.xml"));
    ASSERT_EQ(a.size(), 1u);
    const auto *c = a.as<MEDIA_CONTAINER>(0, BRO_TYPE_CONTAINER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Str(c->childCount), "5");
    EXPECT_EQ(Str(c->searchable), "1");
    EXPECT_EQ(Str(c->searchClass), "object.item.imageItem");
    auto res = a.resources(0);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(Str(res[0]->url),
              "http://127.0.0.2:49160/MediaExport/i/MA%3D%3D/res/didl_s_playlist.xml");
    EXPECT_EQ(
        Str(res[0]->protocolInfo),
        "http-get:*:text/xml:DLNA.ORG_PN=DIDL_S;DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    EXPECT_EQ(Str(res[1]->url),
              "http://127.0.0.2:49160/MediaExport/i/MA%3D%3D/res/m3u_playlist.m3u");
    EXPECT_EQ(Str(res[1]->protocolInfo), "http-get:*:audio/x-mpegurl:*");
}

TEST_F(ServerFieldsTest, RygelTrackWithTwoResources) {
    Answer a(Server("rygel/didl/20-browse-children-album-rock.escaped.xml"));
    ASSERT_EQ(a.size(), 5u);
    const auto *t = a.as<MEDIA_MUSIC_TRACK>(4, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Str(t->base.base.base.restricted), "0");
    EXPECT_EQ(Str(t->base.base.refID), "5a32e1a37e2e35e16d173f917f2f74c6");
    EXPECT_EQ(Str(t->album), "Rock & Roll <Live>");
    EXPECT_EQ(Str(t->originalTrackNumber), "5");
    EXPECT_EQ(t->base.base.base.creator, nullptr);
    EXPECT_EQ(Str(t->albumArtURI),
              "file:///tmp/upnplab/rygel/cache/media-art/"
              "album-2071f7e4753256af1d85593f1160c511-01c17b76ad4b5fd3fd67064c78e2b415.jpeg");
    auto res = a.resources(4);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(Str(res[0]->protocolInfo), "http-get:*:audio/mpeg:DLNA.ORG_OP=01");
    EXPECT_EQ(Str(res[0]->duration), "0:00:03.000");
    EXPECT_EQ(Str(res[1]->protocolInfo), "internal:*:audio/mpeg:*");
    EXPECT_EQ(Str(res[1]->url),
              "file:///tmp/lab-media/Music/Ann%20&%20The%20Band/Rock%20&%20Roll%20%3CLive%3E/"
              "05%20-%20Tom%20&%20Jerry.mp3");
}

// --- other projects' samples ------------------------------------------------------

class PublicCorpusTest : public veldir_test::LeakChecked {};

#define PUBLIC_DIDL_OR_SKIP(var, file)                         \
    VELDIR_SHARED_OR_SKIP(var##_plain, "corpus/public/" file); \
    std::string var = veldir_test::XmlEscape(var##_plain)
#define PUBLIC_SOAP_OR_SKIP(var, file)                        \
    VELDIR_SHARED_OR_SKIP(var##_soap, "corpus/public/" file); \
    std::string var = ResultOf(var##_soap)

TEST_F(PublicCorpusTest, ClingEmptyRootIsNoDocument) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseEmpty.xml");
    Answer a(doc);
    EXPECT_EQ(a.result(), -1);
    EXPECT_EQ(a.size(), 0u);
}

TEST_F(PublicCorpusTest, ClingRootContainer) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseRoot.xml");
    Answer a(doc);
    ASSERT_EQ(a.size(), 1u);
    const auto *c = a.as<MEDIA_CONTAINER>(0, BRO_TYPE_CONTAINER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Str(c->base.id), "0");
    EXPECT_EQ(Str(c->base.parentID), "-1");
    EXPECT_EQ(Str(c->base.title), "My multimedia stuff");
    EXPECT_EQ(Str(c->base.creator), "John Doe");
    // The class element carries a name attribute; its text is the class.
    EXPECT_EQ(Str(c->base.upnpClass), "object.container.storageFolder");
    EXPECT_EQ(Str(c->base.writeStatus), "WRITABLE");
    EXPECT_EQ(Str(c->base.restricted), "true");
    EXPECT_EQ(Str(c->searchable), "true");
    EXPECT_EQ(Str(c->childCount), "3");
    EXPECT_EQ(Str(c->searchClass), "object.container.album.musicAlbum");
}

TEST_F(PublicCorpusTest, ClingRootChildren) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseRootChildren.xml");
    Answer a(doc);
    ASSERT_EQ(a.size(), 3u);
    const char *titles[] = {"My Music", "My Photos", "Album Art"};
    const char *searchClasses[] = {"object.container.album.musicAlbum",
                                   "object.container.album.photoAlbum",
                                   "object.item.imageItem.photo.vendorAlbumArt"};
    const char *createClasses[] = {"object.container.album.musicAlbum",
                                   "object.container.album.photoAlbum",
                                   "object.item.imageItem.photo.vendorAlbumArt"};
    for (size_t i = 0; i < 3; ++i) {
        const auto *c = a.as<MEDIA_CONTAINER>(i, BRO_TYPE_CONTAINER);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(Str(c->base.id), std::to_string(i + 1));
        EXPECT_EQ(Str(c->base.title), titles[i]);
        EXPECT_EQ(Str(c->base.writeStatus), "WRITABLE");
        EXPECT_EQ(Str(c->base.restricted), "false");
        EXPECT_EQ(Str(c->searchClass), searchClasses[i]);
        EXPECT_EQ(Str(c->createClass), createClasses[i]);
    }
}

TEST_F(PublicCorpusTest, ClingAlbumsAsFolders) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseFolder.xml");
    Answer a(doc);
    ASSERT_EQ(a.size(), 2u);
    const auto *first = a.as<MEDIA_CONTAINER>(0, BRO_TYPE_CONTAINER);
    const auto *second = a.as<MEDIA_CONTAINER>(1, BRO_TYPE_CONTAINER);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Str(first->base.title), "Brand New Day");
    EXPECT_EQ(Str(first->base.creator), "Sting");
    EXPECT_EQ(Str(first->childCount), "3");
    EXPECT_EQ(Str(first->searchClass), "object.item.audioItem.musicTrack");
    EXPECT_EQ(first->searchable, nullptr);
    EXPECT_EQ(Str(second->base.title), "Singles Soundtrack");
    EXPECT_EQ(Str(second->base.creator), "Various Artists");
    EXPECT_EQ(Str(second->base.upnpClass), "object.container.album.musicAlbum");
    EXPECT_EQ(Str(second->childCount), "4");
}

TEST_F(PublicCorpusTest, ClingNestedItemsAreNotRead) {
    PUBLIC_DIDL_OR_SKIP(nested, "cling/didl_browseNested.xml");
    Answer a(nested);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.type(0), BRO_TYPE_CONTAINER);
    EXPECT_EQ(Str(a.object(0)->id), "5");
    EXPECT_EQ(a.object(0)->resources, nullptr);

    PUBLIC_DIDL_OR_SKIP(mixed, "cling/didl_browseFoldersMixed.xml");
    Answer b(mixed);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(Str(b.object(0)->title), "200");
    EXPECT_EQ(Str(b.object(0)->upnpClass), "object.container.album");
    EXPECT_EQ(Str(b.object(1)->title), "Some Photos");
    EXPECT_EQ(Str(b.object(1)->upnpClass), "object.container.album.photoAlbum");
}

TEST_F(PublicCorpusTest, ClingMusicTracks) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseItems.xml");
    Answer a(doc);
    ASSERT_EQ(a.size(), 4u);
    const auto *t = a.as<MEDIA_MUSIC_TRACK>(0, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(t, nullptr);
    const MEDIA_AUDIO_ITEM &audio = t->base;
    EXPECT_EQ(Str(audio.base.base.title), "Chloe Dancer");
    EXPECT_EQ(Str(audio.base.base.creator), "Mother Love Bone");
    EXPECT_EQ(Str(audio.base.base.restricted), "false");
    EXPECT_EQ(Str(audio.genre), "Pop");
    EXPECT_EQ(Str(audio.description), "Some Description");
    EXPECT_EQ(Str(audio.longDescription), "Some Long Description");
    EXPECT_EQ(Str(audio.publisher), "Some Publisher");
    EXPECT_EQ(Str(audio.language), "en-US");
    EXPECT_EQ(Str(audio.relation), "http://some/related/resource");
    EXPECT_EQ(Str(audio.rights), "CC SA-BY");
    EXPECT_EQ(Str(t->artist), "Mother Love Bone");
    EXPECT_EQ(Str(t->album), "Singles Soundtrack");
    EXPECT_EQ(Str(t->originalTrackNumber), "11");
    EXPECT_EQ(Str(t->playlist), "Some Playlist");
    EXPECT_EQ(Str(t->contributor), "Some Contributor");
    EXPECT_EQ(Str(t->date), "2010-12-24");
    EXPECT_EQ(t->storageMedium, nullptr);
    EXPECT_EQ(t->albumArtURI, nullptr);
    auto res = a.resources(0);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(Str(res[0]->url), "http://10.0.0.1/getcontent.asp?id=6&foo=bar");
    EXPECT_EQ(Str(res[0]->protocolInfo), "http-get:*:audio/x-ms-wma:*");
    EXPECT_EQ(Str(res[0]->size), "200000");
    EXPECT_EQ(Str(res[0]->duration), "00:03:25");
    EXPECT_EQ(Str(res[0]->bitrate), "8192");
    EXPECT_EQ(Str(res[0]->sampleFrequency), "44100");
    EXPECT_EQ(Str(res[0]->bitsPerSample), "16");
    EXPECT_EQ(Str(res[0]->nrAudioChannels), "2");
    EXPECT_EQ(Str(res[0]->resolution), "120x130");
    EXPECT_EQ(Str(res[0]->colorDepth), "8");
    EXPECT_EQ(Str(res[0]->protection), "None");

    EXPECT_EQ(Str(a.object(1)->title), "Drown");
    EXPECT_EQ(Str(a.object(2)->title), "State Of Love And Trust");
    EXPECT_EQ(a.object(2)->creator, nullptr);
    const auto *ref = a.as<MEDIA_ITEM>(3, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(Str(ref->refID), "8");
    EXPECT_EQ(Str(ref->base.creator), "Pearl Jam");
    EXPECT_EQ(ref->base.resources, nullptr);
}

TEST_F(PublicCorpusTest, ClingItemWithoutRestrictedIsDropped) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseItemsMinimal.xml");
    Answer a(doc);
    EXPECT_EQ(a.result(), 0);
    EXPECT_EQ(a.size(), 0u);
}

TEST_F(PublicCorpusTest, ClingEveryItemClass) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseItemsMixed.xml");
    Answer a(doc);
    // audioBook, audioBroadcast, musicVideoClip, playlistItem and textItem
    // have no record of their own.
    const int types[] = {4, 1, 1, 8, 9, 1, 6, 1, 1};
    ASSERT_EQ(a.size(), std::size(types));
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a.type(i), types[i]) << i;
        EXPECT_EQ(Str(a.object(i)->id), std::to_string(100 + i));
        EXPECT_EQ(Str(a.object(i)->creator), "Some Creator");
    }
    EXPECT_EQ(Str(a.object(1)->upnpClass), "object.item.audioItem.audioBook");

    const auto *movie = a.as<MEDIA_MOVIE>(3, BRO_TYPE_MOVIE);
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(Str(movie->base.genre), "Pop");
    EXPECT_EQ(Str(movie->base.producer), "Some Producer");
    EXPECT_EQ(Str(movie->base.director), "Some Director");
    EXPECT_EQ(Str(movie->base.publisher), "Some Publisher");
    EXPECT_EQ(Str(movie->base.rating), "R");
    EXPECT_EQ(Str(movie->storageMedium), "NETWORK");
    EXPECT_EQ(Str(movie->DVDRegionCode), "2");
    EXPECT_EQ(Str(movie->channelName), "Some Channel");
    EXPECT_EQ(Str(movie->scheduledStartTime), "2010-12-24T14:33:55");
    EXPECT_EQ(Str(movie->scheduledEndTime), "2010-12-24T14:43:55");

    const auto *broadcast = a.as<MEDIA_VIDEO_BROADCAST>(4, BRO_TYPE_VIDEO_BROADCAST);
    ASSERT_NE(broadcast, nullptr);
    EXPECT_EQ(Str(broadcast->icon), "http://some/icon");
    EXPECT_EQ(Str(broadcast->region), "US");
    EXPECT_EQ(Str(broadcast->channelNr), "123");
    EXPECT_EQ(Str(broadcast->base.rating), "R");

    const auto *photo = a.as<MEDIA_PHOTO>(6, BRO_TYPE_PHOTO);
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(Str(photo->album), "Some Album");
    EXPECT_EQ(Str(photo->base.rating), "R");
    EXPECT_EQ(Str(photo->base.date), "2010-12-24");
    EXPECT_EQ(Str(photo->base.storageMedium), "NETWORK");
    EXPECT_EQ(Str(photo->base.rights), "CC SA-BY");
    // Its one resource has neither JPEG_TN in its URL nor a resolution.
    EXPECT_EQ(photo->base.albumArtURI, nullptr);
}

TEST_F(PublicCorpusTest, ClingVendorDescBlocksAreSkipped) {
    PUBLIC_DIDL_OR_SKIP(doc, "cling/didl_browseMixed.xml");
    Answer a(doc);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a.type(0), BRO_TYPE_CONTAINER);
    EXPECT_EQ(Str(a.object(0)->title), "Slideshow");
    const char *titles[] = {"Chloe Dancer", "Drown", "State Of Love And Trust"};
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(a.type(i), BRO_TYPE_MUSIC_TRACK);
        EXPECT_EQ(Str(a.object(i)->title), titles[i - 1]);
        ASSERT_EQ(a.resources(i).size(), 1u);
    }
    EXPECT_EQ(Str(a.resources(1)[0]->url), "http://10.0.0.1/getcontent.asp?id=6");
}

TEST_F(PublicCorpusTest, SonosSamples) {
    PUBLIC_DIDL_OR_SKIP(album, "SoCo/album.xml");
    Answer a(album);
    ASSERT_EQ(a.size(), 1u);
    const auto *c = a.as<MEDIA_CONTAINER>(0, BRO_TYPE_CONTAINER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Str(c->base.id), "A:ALBUM/St.%20Anger");
    EXPECT_EQ(Str(c->base.creator), "Metallica");
    ASSERT_NE(c->base.resources, nullptr);
    EXPECT_EQ(Str(c->base.resources->url),
              "x-rincon-playlist:RINCON_000E5884455C01400#A:ALBUM/St.%20Anger");

    PUBLIC_DIDL_OR_SKIP(radio, "SoCo/audio_broadcast.xml");
    Answer b(radio);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b.type(0), BRO_TYPE_ITEM);
    EXPECT_EQ(Str(b.object(0)->upnpClass), "object.item.audioItem.audioBroadcast");
    ASSERT_EQ(b.resources(0).size(), 1u);
    EXPECT_EQ(Str(b.resources(0)[0]->url), "x-sonosapi-stream:s24861?sid=254&flags=32");

    // An attribute written without a value.
    PUBLIC_DIDL_OR_SKIP(linein, "SoCo/bad_element.xml");
    Answer d(linein);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.type(0), BRO_TYPE_ITEM);
    EXPECT_EQ(Str(d.object(0)->title), "loadLineIn");
    ASSERT_EQ(d.resources(0).size(), 1u);
    EXPECT_EQ(Str(d.resources(0)[0]->url), "x-rincon-stream:RINCON_949F3E5352EC01400");
    EXPECT_EQ(d.resources(0)[0]->protocolInfo, nullptr);

    PUBLIC_DIDL_OR_SKIP(track, "SoCo/track.xml");
    Answer e(track);
    ASSERT_EQ(e.size(), 1u);
    const auto *t = e.as<MEDIA_MUSIC_TRACK>(0, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Str(t->base.base.base.parentID), "A:TRACKS");
    EXPECT_EQ(Str(t->base.base.base.title), "17 - Track 17");
    EXPECT_EQ(Str(t->base.base.base.creator), "Den sorte skole");
    EXPECT_EQ(Str(t->album), "Lektion #1 (Mix tape)");
    EXPECT_EQ(
        Str(t->albumArtURI),
        "/getaa?u=x-file-cifs%3a%2f%2fmyweb%2fmusic%2fmp3%2fDen%2520Sorte%2520Skole%2520-_"
        "Lektion%25231%2fdensorteskole_lektion%25231%2fmp3%2f17%2520-%2520Track%252017.mp3&v=15");
}

TEST_F(PublicCorpusTest, MinidlnaStyleSoapAnswers) {
    PUBLIC_SOAP_OR_SKIP(children, "async_upnp_client/dms_action_Browse_children_2.xml");
    Answer a(children);
    ASSERT_EQ(a.size(), 3u);
    const char *ids[] = {"2$8", "2$15", "2$FF0"};
    const char *counts[] = {"583", "2", "50"};
    for (size_t i = 0; i < 3; ++i) {
        const auto *c = a.as<MEDIA_CONTAINER>(i, BRO_TYPE_CONTAINER);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(Str(c->base.id), ids[i]);
        EXPECT_EQ(Str(c->childCount), counts[i]);
    }

    PUBLIC_SOAP_OR_SKIP(empty, "async_upnp_client/dms_action_Browse_children_item.xml");
    Answer b(empty);
    EXPECT_EQ(b.result(), -1);

    PUBLIC_SOAP_OR_SKIP(item, "async_upnp_client/dms_action_Browse_metadata_item.xml");
    Answer c(item);
    ASSERT_EQ(c.size(), 1u);
    const auto *t = c.as<MEDIA_MUSIC_TRACK>(0, BRO_TYPE_MUSIC_TRACK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Str(t->base.base.refID), "64$2$35$0$1");
    // Escaped twice on the wire.
    EXPECT_EQ(Str(t->base.genre), "Rock & Roll");
    EXPECT_EQ(Str(t->albumArtURI), "http://dlna_dms:1234/art/238-2483.jpg");
    ASSERT_EQ(c.resources(0).size(), 1u);
    EXPECT_EQ(Str(c.resources(0)[0]->size), "2905191");
    EXPECT_EQ(Str(c.resources(0)[0]->url), "http://dlna_dms:1234/media/2483.mp3");
}

}  // namespace
