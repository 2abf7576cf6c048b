#pragma once
// The administrator's settings for apps outside the VPN, from zarnd's environment.

#include <optional>
#include <string>

#include "core/environment.hpp"

namespace zarn {

struct ExclusionSettings {
    // ZARN_EXCLUSION=off refuses every exclude request, for machines whose users must
    // not get past the tunnel. Any value but "on" counts as off: a mistyped switch fails
    // on the administrator's side.
    bool enabled = true;
    // ZARN_EXCLUSION_GROUP: without systemd, the group's directory at the top of the
    // cgroup2 mount.
    std::string group_name = "zarn-exclude";
    std::optional<std::string> refused;  // a setting that could not be taken, for the event log

    static ExclusionSettings from(const EnvironmentLookup& lookup);
};

}  // namespace zarn
