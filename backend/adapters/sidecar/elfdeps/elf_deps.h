#pragma once
// What an ELF executable asks of the dynamic loader, and where the loader
// would look for it. Reads files only; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::elfdeps {

struct ElfDynamic {
  bool is64 = false;
  std::uint16_t machine = 0;          // e_machine (EM_X86_64, ...).
  std::vector<std::string> needed{};   // DT_NEEDED, in order.
  std::vector<std::string> rpath{};    // DT_RPATH entries, unexpanded.
  std::vector<std::string> runpath{};  // DT_RUNPATH entries, unexpanded.
};

// Reads the dynamic section of an ELF file: only its headers, the dynamic
// entries and the strings they name. A file without one (static) has no
// needs. Errors: "open ...", "not an ELF file", "ELF: <what is malformed>".
Result<ElfDynamic> ReadElfDynamic(const std::string& path);

// Library file name -> paths the loader cache lists for it, for one machine.
using LoaderCache = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses the loader cache file (/etc/ld.so.cache, either layout of glibc),
// keeping the entries for `machine`. Errors when the file cannot be read or
// is not a cache.
Result<LoaderCache> ReadLoaderCacheFile(const std::string& path, std::uint16_t machine, bool is64);

// Parses the output of `ldconfig -p`, keeping the entries for `machine`.
LoaderCache ParseLdconfigOutput(std::string_view text, std::uint16_t machine, bool is64);

// The names in `binary`'s DT_NEEDED that the loader will not find with
// `env`'s LD_LIBRARY_PATH, the binary's RPATH/RUNPATH, the loader cache and
// the system's directories, in the binary's order, each once.
Result<std::vector<std::string>> MissingElfLibraries(const std::string& binary, const std::vector<std::string>& env);

}  // namespace zolt::elfdeps
