// The SOAP answer reader on arbitrary bytes (the first byte chooses HTTP 200
// or 500), and the envelope rule on the same bytes as an argument value.
// Delivered values are escaped text: they hold no '<', and no '&' in them
// starts a numeric reference. An inserted value holds no '<' or '>', and
// every '&' in it starts a reference.
//
//   build/fuzz/fuzz/stack/stack_soap_fuzz -max_total_time=60 fuzz/stack/corpus/stack_soap
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "soap.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    long status = (data[0] & 1) ? 500 : 200;
    std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);

    vupnp::ActionReply reply = vupnp::ReadActionResponse(status, body);
    if (reply.status != 0 && !reply.args.empty()) abort();
    if (reply.status == 0 && status != 200) abort();
    if (reply.args.size() > vupnp::kMaxArguments) abort();
    for (const auto &[name, value] : reply.args) {
        if (name.empty() || value.find('<') != std::string::npos) abort();
        for (size_t at = value.find('&'); at != std::string::npos; at = value.find('&', at + 1)) {
            const std::string_view rest = std::string_view(value).substr(at);
            if (rest.size() > 1 && rest[1] == '#' && vupnp::ReferenceLength(rest) != 0) abort();
        }
    }

    std::string inserted;
    vupnp::AppendEnvelopeValue(inserted, body);
    for (size_t i = 0; i < inserted.size(); ++i) {
        if (inserted[i] == '<' || inserted[i] == '>') abort();
        if (inserted[i] == '&' && vupnp::ReferenceLength(std::string_view(inserted).substr(i)) == 0)
            abort();
    }
    return 0;
}
