#pragma once
// The OfficeCLI presentation-design skill the program carries in itself
// (skill/officecli-pptx-design) and its install into the agent home as
// <agent home>/skills/officecli-pptx-design. The installed directory holds an
// ownership marker, ".zolt-officecli-skill-hash", with the embedded tree's
// hash; a directory without it was not installed by the program and is never
// replaced, and an installed one is replaced whole only when the embedded tree
// changed.
//
// Thread-safety: any thread; installs for one agent home are serialised by a
// lock file beside the skill directory.

#include <filesystem>
#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::officecli {

inline constexpr std::string_view kSkillName = "officecli-pptx-design";
inline constexpr std::string_view kSkillMarker = ".zolt-officecli-skill-hash";

// SHA-256 over the embedded files in ascending byte order of their paths
// ("skill/officecli-pptx-design/..."): per file its path, a zero byte, its
// length in decimal, a zero byte and its bytes. 64 lower-case hex digits.
Result<std::string> embeddedSkillHash();

// A new staging directory ".officecli-pptx-design.staging-<random>" in
// `skills_dir` (created 0755 with its parents) holding the embedded tree
// (directories 0755, files 0644) and the marker with `hash`. A failure removes
// the staging directory.
Result<std::filesystem::path> stageSkillTree(const std::filesystem::path& skills_dir, const std::string& hash);

// Installs the skill unless the marker already holds the embedded hash byte
// for byte; returns the skill directory. Errors: "install skill: empty agent
// dir", "install skill: %s exists without ownership marker; refusing to
// overwrite", "install skill: <cause>".
Result<std::filesystem::path> InstallSkill(const std::filesystem::path& agent_home);

}  // namespace zolt::officecli
