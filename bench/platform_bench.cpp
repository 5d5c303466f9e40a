// The platform core: how fast MiniXML reads a large DIDL-Lite answer, what
// one tracked allocation costs (alone and with several threads at once), and
// how fast entities are replaced.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "minixml.h"
#include "slab.h"
#include "xml_escape.h"

namespace {

// An answer of count music tracks, shaped like minidlna's, already
// unescaped once (as the reader hands it to MiniXML_Parse).
std::string Didl(int count) {
    std::string doc =
        R"(<DIDL-Lite xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" )"
        R"(xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">)"
        "\n";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        doc +=
            R"(<item id="1$7$0$)" + n + R"(" parentID="1$7$0" restricted="1" refID="64$0$0$0$)" +
            n + R"("><dc:title>Track &amp; Overture )" + n +
            R"(</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>)"
            R"(<dc:creator>Ann &amp; The Band</dc:creator><dc:date>1999-01-01</dc:date>)"
            R"(<upnp:artist>Ann &amp; The Band</upnp:artist><upnp:album>Rock &amp; Roll &lt;Live&gt;</upnp:album>)"
            R"(<upnp:genre>Rock</upnp:genre><upnp:originalTrackNumber>1</upnp:originalTrackNumber>)"
            R"(<res size="49100" duration="0:00:03.056" bitrate="128000" sampleFrequency="44100" nrAudioChannels="2" )"
            R"(protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000">)"
            R"(http://127.0.0.2:8200/MediaItems/)" +
            n +
            R"(.mp3</res>)"
            R"(<upnp:albumArtURI dlna:profileID="JPEG_TN" xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">)"
            R"(http://127.0.0.2:8200/AlbumArt/1-)" +
            n + R"(.jpg</upnp:albumArtURI></item>)";
    }
    return doc + "</DIDL-Lite>";
}

void NoStart(void *, const char *, const char *) {}
void NoEnd(void *, const char *) {}
void NoText(void *, const char *, int) {}

void BM_MiniXmlParseDidl(benchmark::State &state) {
    const std::string doc = Didl(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int rc = MiniXML_Parse(nullptr, doc.data(), doc.size(), NoStart, NoEnd, NoText);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_MiniXmlParseDidl)->Arg(10000)->Arg(100)->Unit(benchmark::kMillisecond);

// The tree builder splits every start tag that has attributes.
void BM_MiniXmlParseAttributes(benchmark::State &state) {
    const char *text =
        R"(size="49100" duration="0:00:03.056" bitrate="128000" sampleFrequency="44100" nrAudioChannels="2" )"
        R"(protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0")";
    for (auto _ : state) {
        MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes(text);
        benchmark::DoNotOptimize(list);
        MiniXML_FreeAttributes(&list);
    }
}
BENCHMARK(BM_MiniXmlParseAttributes);

// One copy and one release, as the reader makes for every string it keeps.
// With several threads the pairs run at once on each of them.
void BM_SlabStrdupFree(benchmark::State &state) {
    const char *text = "object.item.audioItem.musicTrack";
    for (auto _ : state) {
        char *copy = slab_dstrdup(text, "bench", __LINE__);
        benchmark::DoNotOptimize(copy);
        slab_cbcontext_free(copy, "bench", __LINE__);
    }
}
BENCHMARK(BM_SlabStrdupFree)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same pair through plain malloc, for comparison.
void BM_MallocStrdupFree(benchmark::State &state) {
    const char *text = "object.item.audioItem.musicTrack";
    for (auto _ : state) {
        char *copy = strdup(text);
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
}
BENCHMARK(BM_MallocStrdupFree)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Many blocks live at once, released in the order of allocation, as a
// result list is.
void BM_SlabManyLive(benchmark::State &state) {
    std::vector<char *> blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (auto &b : blocks) b = slab_dstrdup("Ann & The Band", "bench", __LINE__);
        for (auto *b : blocks) slab_cbcontext_free(b, "bench", __LINE__);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_SlabManyLive)->Arg(100000);

// Entity replacement over the answer as the stack delivers it: escaped
// once more than the document that MiniXML reads.
void BM_MiniXmlUnescape(benchmark::State &state) {
    const std::string doc = Didl(1000);
    const std::string escaped = veldir_test::XmlEscape(doc);
    std::vector<char> work(escaped.size() + 1);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), escaped.c_str(), escaped.size() + 1);
        state.ResumeTiming();
        char *text = work.data();
        MiniXML_unescape_chars(&text);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * escaped.size()));
}
BENCHMARK(BM_MiniXmlUnescape)->Unit(benchmark::kMicrosecond);

// Text with no reference at all: the common case of a field value.
void BM_MiniXmlUnescapePlain(benchmark::State &state) {
    std::string plain(4096, 'x');
    for (auto _ : state) {
        char *text = plain.data();
        MiniXML_unescape_chars(&text);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_MiniXmlUnescapePlain);

}  // namespace

BENCHMARK_MAIN();
