// A gzip-compressed tar archive expanded as a tool's directory payload: nothing may land
// outside the destination, and no input may crash the reader.

#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "fuzz/scratch.h"

namespace genstore = zolt::cliinstall::genstore;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::filesystem::path archive = zolt::fuzz::ScratchDir() / "payload.tar.gz";
  zolt::fuzz::WriteFile(archive, zolt::fuzz::AsText(data, size));
  const std::filesystem::path destination = zolt::fuzz::FreshDir("targz/payload");
  (void)genstore::ExpandDirectoryPayload(archive, "payload.tar.gz", destination);
  return 0;
}
