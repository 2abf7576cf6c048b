/*
 * Reads two environment variables over the defaults; a value that is not accepted leaves its
 * explanation in refused.
 */
#include "daemon/exclusion/exclusion_settings.hpp"

#include <fmt/format.h>

namespace zarn {

ExclusionSettings ExclusionSettings::from(const EnvironmentLookup& lookup) {
    ExclusionSettings settings;
    // Unset, empty and "on" leave the feature enabled. The comparison is exact, so "Off" disables
    // it too, but with a message.
    if (const std::optional<std::string> text = lookup("ZARN_EXCLUSION"); text && !text->empty() && *text != "on") {
        settings.enabled = false;
        if (*text != "off")
            settings.refused = fmt::format("ZARN_EXCLUSION \"{}\" is neither \"on\" nor \"off\": taken as off", *text);
    }
    if (const std::optional<std::string> name = lookup("ZARN_EXCLUSION_GROUP"); name && !name->empty()) {
        // One plain directory name: never a path that climbs out of the mount.
        const bool plain = name->find('/') == std::string::npos && *name != "." && *name != ".." &&
                           name->find('"') == std::string::npos;
        // A refused name leaves the default group name in force and does not disable exclusion.
        if (plain) settings.group_name = *name;
        else settings.refused = fmt::format("ZARN_EXCLUSION_GROUP \"{}\" is not a plain directory name", *name);
    }
    return settings;
}

}  // namespace zarn
