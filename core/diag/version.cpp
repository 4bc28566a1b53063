/*
 * Builds the version text and the banner from constants and a revision macro, the banner
 * containing the version text.
 */
#include "core/diag/version.h"

#include <fmt/format.h>

#include "build_info/revision.h"

namespace kd {

std::string_view source_revision() {
    return KD_SOURCE_REVISION;
}

std::string version_string() {
    return fmt::format("{}.{}-g{}", package_version, build_number, source_revision());
}

std::string banner() {
    return fmt::format("{} v{}", product_name, version_string());
}

}  // namespace kd
