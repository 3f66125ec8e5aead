#include "version/version.h"

// Generated at every build; defines VELLUMIN_GIT_DESCRIPTION, empty when unknown.
#include "git_description.h"

namespace vellumin {

std::string VersionText() {
    std::string text = "Vellumin " VELLUMIN_VERSION;
    const std::string description = VELLUMIN_GIT_DESCRIPTION;
    if (!description.empty())
        text += " (git " + description + ")";
    return text;
}

}  // namespace vellumin
