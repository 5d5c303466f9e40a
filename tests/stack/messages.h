// The texts of UPnP messages as media servers write them, for the stack's
// tests: announcements, search answers, descriptions and action answers.
#pragma once

#include <string>

namespace stack_test {

// A NOTIFY as media servers send it.
std::string Notify(const std::string &nts, const std::string &udn, const std::string &location,
                   const std::string &extra = "",
                   const std::string &type = "urn:schemas-upnp-org:device:MediaServer:1");
// An answer to an M-SEARCH.
std::string SearchAnswer(const std::string &udn, const std::string &location,
                         const std::string &extra = "");
// A MediaServer description with one ContentDirectory at control.
std::string Description(const std::string &udn, const std::string &name, const std::string &control,
                        const std::string &extra_device = "");
// A BrowseResponse envelope with these out-arguments, written as given.
std::string BrowseAnswer(const std::string &inner);

}  // namespace stack_test
