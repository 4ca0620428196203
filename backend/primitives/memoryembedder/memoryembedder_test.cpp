#include "backend/primitives/memoryembedder/memoryembedder.h"

#include <gtest/gtest.h>

namespace zolt::memoryembedder {
namespace {

TEST(KernelName, MapsOnlyVocabularyNames) {
  const struct {
    std::string name;
    std::optional<std::string> kernel;
  } cases[] = {
      {" OpenAI ", "openai"},  {"auto", "auto"},     {"LOCAL", "local"}, {"hash", "hash"},
      {"Gemini\t", "gemini"},  {"vertex", "vertex"}, {"Hub", "hub"},     {"ollama", std::nullopt},
      {"", std::nullopt},      {"open ai", std::nullopt},
      {"\xc3\xb6penai", std::nullopt},          // A non-ASCII letter is refused.
      {"openai\xc2\xa0", "openai"},             // A no-break space around the name is trimmed.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KernelName(c.name), c.kernel);
  }
}

}  // namespace
}  // namespace zolt::memoryembedder
