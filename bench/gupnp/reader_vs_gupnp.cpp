// GetBrowseResult and GUPnP-AV's DIDL-Lite parser on the same escaped answer,
// side by side in one run. GUPnP-AV gets the answer as a SOAP body and has
// libxml2 unwrap the Result (which undoes the escaping) before its parser
// reads the document; veldir reads the Result text as the stack hands it
// over, still escaped. Both sides include releasing what they built. Each
// round times one reading of each; the medians are printed.
//
//   reader_vs_gupnp [objects=10000|answer.xml] [rounds=9]
//
// Given a file, the SOAP answer in it (a BrowseResponse as a server sent
// it, e.g. saved by curl) is read instead of a generated one.
#include <libgupnp-av/gupnp-av.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "generated_answer.h"
#include "slab.h"
#include "veldir.h"
#include "veldir_request.h"

namespace {

using Clock = std::chrono::steady_clock;

struct GupnpCount {
    size_t objects = 0;
    bool samplePeak = false;  // only on the untimed reading: mallinfo2 is not free
    size_t peakHeap = 0;      // malloc'd bytes in use, sampled at every object
};

void OnObject(GUPnPDIDLLiteParser *, GUPnPDIDLLiteObject *object, gpointer data) {
    auto *count = static_cast<GupnpCount *>(data);
    // Reading the title keeps the work comparable with building a record.
    if (gupnp_didl_lite_object_get_title(object) != nullptr) ++count->objects;
    if (count->samplePeak) count->peakHeap = std::max(count->peakHeap, mallinfo2().uordblks);
}

const xmlNode *Child(const xmlNode *node, const char *name) {
    for (const xmlNode *c = node != nullptr ? node->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE &&
            strcmp(reinterpret_cast<const char *>(c->name), name) == 0)
            return c;
    return nullptr;
}

// One GUPnP-AV reading: unwrap the Result with libxml2, parse the DIDL-Lite.
size_t ReadWithGupnp(GUPnPDIDLLiteParser *parser, const std::string &soap, GupnpCount &count,
                     bool samplePeak) {
    count = {};
    count.samplePeak = samplePeak;
    xmlDocPtr doc = xmlReadMemory(soap.data(), static_cast<int>(soap.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE);
    const xmlNode *result =
        Child(Child(Child(reinterpret_cast<xmlNode *>(doc), "Envelope"), "Body"), "BrowseResponse");
    xmlChar *didl = xmlNodeGetContent(const_cast<xmlNode *>(Child(result, "Result")));
    GError *error = nullptr;
    if (!gupnp_didl_lite_parser_parse_didl(parser, reinterpret_cast<const char *>(didl), &error)) {
        std::fprintf(stderr, "GUPnP-AV: %s\n", error ? error->message : "parse failed");
        g_clear_error(&error);
    }
    xmlFree(didl);
    xmlFreeDoc(doc);
    return count.objects;
}

// One veldir reading, from the escaped Result text.
size_t ReadWithVeldir(const std::string &result, std::vector<char> &text, size_t &held) {
    memcpy(text.data(), result.c_str(), result.size() + 1);
    ACTION_CONTEXT reply = {};
    reply.result = text.data();
    BrowseResultObject *list = nullptr;
    const size_t before = slab_live_bytes();
    GetBrowseResult(&reply, &list);
    held = slab_live_bytes() - before;
    size_t n = 0;
    for (const BrowseResultObject *e = list; e != nullptr; e = e->next) ++n;
    FreeBrowseResultList(list);
    return n;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const char *source = argc > 1 ? argv[1] : "10000";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    size_t objects = std::strtoul(source, nullptr, 10);
    std::string result, soap;
    if (objects == 0) {
        std::ifstream in(source, std::ios::binary);
        soap.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const size_t open = soap.find("<Result>"), close = soap.find("</Result>");
        if (open == std::string::npos || close == std::string::npos || close < open) {
            std::fprintf(stderr, "%s: no Result in a SOAP answer\n", source);
            return 2;
        }
        result = soap.substr(open + 8, close - open - 8);
        std::vector<char> probe(result.c_str(), result.c_str() + result.size() + 1);
        size_t held = 0;
        objects = ReadWithVeldir(result, probe, held);
    } else {
        result = veldir_bench::GeneratedResult(objects);
        soap =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:BrowseResponse "
            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
            result + "</Result><NumberReturned>" + std::to_string(objects) +
            "</NumberReturned><TotalMatches>" + std::to_string(objects) +
            "</TotalMatches><UpdateID>1</UpdateID></u:BrowseResponse></s:Body></s:Envelope>";
    }
    std::vector<char> text(result.size() + 1);

    GUPnPDIDLLiteParser *parser = gupnp_didl_lite_parser_new();
    GupnpCount count;
    g_signal_connect(parser, "object-available", G_CALLBACK(OnObject), &count);

    std::vector<double> gupnpSeconds, veldirSeconds;
    size_t gupnpPeak = 0, veldirHeld = 0;
    for (int r = 0; r < rounds; ++r) {
        // Each timed reading follows an untimed one of the same side, so that
        // each pays for the heap that its own previous reading left (as when
        // a control point reads answer after answer), not for the other's.
        const size_t baseline = mallinfo2().uordblks;
        ReadWithGupnp(parser, soap, count, true);
        gupnpPeak = std::max(gupnpPeak, count.peakHeap > baseline ? count.peakHeap - baseline : 0);
        auto t0 = Clock::now();
        const size_t g = ReadWithGupnp(parser, soap, count, false);
        auto t1 = Clock::now();
        ReadWithVeldir(result, text, veldirHeld);
        auto t2 = Clock::now();
        const size_t v = ReadWithVeldir(result, text, veldirHeld);
        auto t3 = Clock::now();
        if (g != objects || v != objects) {
            std::fprintf(stderr, "round %d: GUPnP-AV read %zu, veldir %zu of %zu objects\n", r, g,
                         v, objects);
            return 1;
        }
        gupnpSeconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        veldirSeconds.push_back(std::chrono::duration<double>(t3 - t2).count());
    }
    g_object_unref(parser);

    const double mb = result.size() / 1e6;
    const double g = Median(gupnpSeconds), v = Median(veldirSeconds);
    std::printf("escaped Result of %zu objects (%s): %.2f MB; medians of %d rounds\n", objects,
                std::strtoul(source, nullptr, 10) != 0 ? "generated" : source, mb, rounds);
    std::printf(
        "  %-28s %10.0f objects/s %8.1f MB/s %8.2f us/object  %6.0f B/object held at peak\n",
        "GUPnP-AV (libxml2 unwrap)", objects / g, mb / g, g * 1e6 / objects,
        static_cast<double>(gupnpPeak) / objects);
    std::printf("  %-28s %10.0f objects/s %8.1f MB/s %8.2f us/object  %6.0f B/object in the list\n",
                "veldir GetBrowseResult", objects / v, mb / v, v * 1e6 / objects,
                static_cast<double>(veldirHeld) / objects);
    std::printf("  veldir / GUPnP-AV: %.1fx the objects per second\n", g / v);
    return 0;
}
