// A media server that answers with what a real one answered once: the
// captures of tests/cases/servers/<server>/soap, served by a scripted peer on
// loopback. Optionally its Results are written with numeric character
// references where the server wrote named entities (numeric_references.h),
// as some servers do, so that the same answers can be read both ways.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "numeric_references.h"
#include "peer.h"

namespace stack_test {

class ReplayedServer {
  public:
    // server names the folder of the captures; udn, when not empty, replaces
    // the captured one, so that two replays of one server can run at once.
    // The description's URLs must be relative (minidlna's and rygel's are).
    ReplayedServer(const std::string &server, std::optional<veldir_test::References> rewrite,
                   const std::string &udn = "");

    std::string description_url() const { return peer_.Url("/description.xml"); }
    const std::string &udn() const { return udn_; }
    // The ObjectIDs that Browse requests named so far, in order, as the
    // server reads them (XML text, its references replaced).
    std::vector<std::string> Browsed();

  private:
    Script AnswerTo(const Request &request);

    std::optional<veldir_test::References> rewrite_;
    std::string udn_;
    // Answer bodies by ObjectID and BrowseFlag, with their HTTP status.
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> recorded_;
    // Objects the recorded answers name without one of their own: answered
    // as empty containers.
    std::set<std::string> known_;
    std::pair<int, std::string> unknown_;  // the answer for an object that does not exist
    std::mutex mu_;
    std::vector<std::string> browsed_;
    Peer peer_;
};

}  // namespace stack_test
