#include "backend/adapters/sidecar/elfdeps/elf_deps.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::elfdeps {
namespace {

namespace fs = std::filesystem;

// Bounds on what a header may make us read.
constexpr std::uint64_t kMaxTableBytes = 1u << 20;
constexpr std::uint64_t kMaxStringTableBytes = 16u << 20;
constexpr std::uint64_t kMaxCacheBytes = 64u << 20;

Error Malformed(std::string_view what) { return Error(fmt::format("ELF: {}", what)); }

// Reads exactly `size` bytes at `offset`.
Result<std::string> ReadAt(const sys::File& file, std::uint64_t offset, std::uint64_t size) {
  std::string out(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file.fd(), out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::PathErrno("read", file.name(), errno));
    if (n == 0) return Fail(Malformed("file ends inside a header or table"));
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

struct ElfTypes64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Shdr = Elf64_Shdr;
  using Dyn = Elf64_Dyn;
};
struct ElfTypes32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Shdr = Elf32_Shdr;
  using Dyn = Elf32_Dyn;
};

template <typename T>
T Load(const std::string& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::vector<std::string> SplitList(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t at = text.find_first_of(separators);
    if (std::string_view part = text.substr(0, at); !part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

template <typename E>
Result<ElfDynamic> ReadDynamic(const sys::File& file, ElfDynamic image) {
  const std::string header = TRY(ReadAt(file, 0, sizeof(typename E::Ehdr)));
  const auto ehdr = Load<typename E::Ehdr>(header, 0);
  image.machine = ehdr.e_machine;
  if (ehdr.e_phentsize != sizeof(typename E::Phdr)) return Fail(Malformed("unexpected program header size"));
  std::uint64_t phnum = ehdr.e_phnum;
  if (phnum == PN_XNUM) {
    if (ehdr.e_shoff == 0) return Fail(Malformed("extended program header count without sections"));
    const std::string first = TRY(ReadAt(file, ehdr.e_shoff, sizeof(typename E::Shdr)));
    phnum = Load<typename E::Shdr>(first, 0).sh_info;
  }
  if (phnum * sizeof(typename E::Phdr) > kMaxTableBytes) return Fail(Malformed("too many program headers"));
  const std::string phdrs = TRY(ReadAt(file, ehdr.e_phoff, phnum * sizeof(typename E::Phdr)));

  struct Load_ {
    std::uint64_t vaddr, offset, filesz;
  };
  std::vector<Load_> loads;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dynamic;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const auto ph = Load<typename E::Phdr>(phdrs, i * sizeof(typename E::Phdr));
    if (ph.p_type == PT_LOAD) loads.push_back({ph.p_vaddr, ph.p_offset, ph.p_filesz});
    if (ph.p_type == PT_DYNAMIC) dynamic = {ph.p_offset, ph.p_filesz};
  }
  if (!dynamic) return image;  // Statically linked: needs nothing.
  if (dynamic->second > kMaxTableBytes) return Fail(Malformed("dynamic section too large"));
  const std::string dyn = TRY(ReadAt(file, dynamic->first, dynamic->second));

  std::vector<std::uint64_t> needed, rpath, runpath;
  std::optional<std::uint64_t> strtab_addr;
  std::uint64_t strsz = 0;
  for (std::size_t at = 0; at + sizeof(typename E::Dyn) <= dyn.size(); at += sizeof(typename E::Dyn)) {
    const auto entry = Load<typename E::Dyn>(dyn, at);
    if (entry.d_tag == DT_NULL) break;
    switch (entry.d_tag) {
      case DT_NEEDED: needed.push_back(entry.d_un.d_val); break;
      case DT_RPATH: rpath.push_back(entry.d_un.d_val); break;
      case DT_RUNPATH: runpath.push_back(entry.d_un.d_val); break;
      case DT_STRTAB: strtab_addr = entry.d_un.d_ptr; break;
      case DT_STRSZ: strsz = entry.d_un.d_val; break;
      default: break;
    }
  }
  if (needed.empty() && rpath.empty() && runpath.empty()) return image;
  if (!strtab_addr || strsz == 0) return Fail(Malformed("dynamic section without a string table"));
  if (strsz > kMaxStringTableBytes) return Fail(Malformed("string table too large"));
  std::optional<std::uint64_t> strtab_offset;
  for (const Load_& load : loads) {
    if (*strtab_addr >= load.vaddr && *strtab_addr - load.vaddr < load.filesz) {
      strtab_offset = load.offset + (*strtab_addr - load.vaddr);
      break;
    }
  }
  if (!strtab_offset) return Fail(Malformed("string table outside every loaded segment"));
  const std::string strtab = TRY(ReadAt(file, *strtab_offset, strsz));
  auto string_at = [&](std::uint64_t offset) -> Result<std::string> {
    if (offset >= strtab.size()) return Fail(Malformed("string outside the string table"));
    const std::size_t end = strtab.find('\0', offset);
    if (end == std::string::npos) return Fail(Malformed("unterminated string"));
    return strtab.substr(offset, end - offset);
  };
  for (std::uint64_t offset : needed) image.needed.push_back(TRY(string_at(offset)));
  for (std::uint64_t offset : rpath) {
    for (std::string& dir : SplitList(TRY(string_at(offset)), ":")) image.rpath.push_back(std::move(dir));
  }
  for (std::uint64_t offset : runpath) {
    for (std::string& dir : SplitList(TRY(string_at(offset)), ":")) image.runpath.push_back(std::move(dir));
  }
  return image;
}

// --- Loader cache flags (glibc's ldconfig) ---
constexpr std::int32_t kFlagTypeMask = 0x00ff;
constexpr std::int32_t kFlagElfLibc6 = 0x0003;
constexpr std::int32_t kFlagArchMask = 0xff00;
constexpr std::int32_t kFlagX8664Lib64 = 0x0300;
constexpr std::int32_t kFlagAArch64Lib64 = 0x0a00;

// Whether a cache entry with `flags` is a library for this machine.
bool CacheEntryFits(std::int32_t flags, std::uint16_t machine, bool is64) {
  if ((flags & kFlagTypeMask) != kFlagElfLibc6) return false;
  const std::int32_t arch = flags & kFlagArchMask;
  if (machine == EM_X86_64 && is64) return arch == kFlagX8664Lib64;
  if (machine == EM_AARCH64) return arch == kFlagAArch64Lib64;
  if (machine == EM_386) return arch == 0;
  return true;
}

std::string MultiarchTriplet(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64-linux-gnu";
    case EM_AARCH64: return "aarch64-linux-gnu";
    case EM_386: return "i386-linux-gnu";
    default: return {};
  }
}

std::string PlatformName(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "aarch64";
    case EM_386: return "i686";
    default: return {};
  }
}

// The loader's own directories, after the cache.
std::vector<std::string> SystemLibraryDirs(std::uint16_t machine, bool is64) {
  std::vector<std::string> dirs;
  if (const std::string triplet = MultiarchTriplet(machine); !triplet.empty()) {
    dirs.push_back("/lib/" + triplet);
    dirs.push_back("/usr/lib/" + triplet);
  }
  if (is64) {
    dirs.push_back("/lib64");
    dirs.push_back("/usr/lib64");
  }
  dirs.push_back("/lib");
  dirs.push_back("/usr/lib");
  return dirs;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// RPATH/RUNPATH entries with the loader's substitutions made.
std::vector<std::string> ExpandSearchPath(const std::vector<std::string>& entries, const std::string& origin,
                                          std::uint16_t machine) {
  const std::string triplet = MultiarchTriplet(machine);
  const std::string lib = triplet.empty() ? "lib" : "lib/" + triplet;
  std::vector<std::string> out;
  for (std::string entry : entries) {
    ReplaceAll(entry, "${ORIGIN}", origin);
    ReplaceAll(entry, "$ORIGIN", origin);
    ReplaceAll(entry, "${LIB}", lib);
    ReplaceAll(entry, "$LIB", lib);
    ReplaceAll(entry, "${PLATFORM}", PlatformName(machine));
    ReplaceAll(entry, "$PLATFORM", PlatformName(machine));
    out.push_back(std::move(entry));
  }
  return out;
}

// An existing entry that is not a directory (links followed).
bool FileExists(const std::string& path) {
  auto info = sys::Stat(path);
  return info && !S_ISDIR(info->st_mode);
}

// The value of the last "NAME=" entry of `env`, as the child would see it.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

Result<std::string> RunLdconfig() {
  for (const char* program : {"/sbin/ldconfig", "/usr/sbin/ldconfig", "ldconfig"}) {
    if (program[0] == '/' && !FileExists(program)) continue;
    sysproc::Cmd cmd = sysproc::Command(program, {"-p"});
    if (auto out = cmd.Output()) return out;
  }
  return Fail(std::string("ldconfig -p could not run"));
}

}  // namespace

Result<ElfDynamic> ReadElfDynamic(const std::string& path) {
  const sys::File file = TRY(datafile::Open(path));
  std::string ident;
  if (auto read = ReadAt(file, 0, EI_NIDENT); read) {
    ident = *read;
  } else {
    return Fail(std::string("not an ELF file"));
  }
  if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) return Fail(std::string("not an ELF file"));
  if (ident[EI_DATA] != ELFDATA2LSB) return Fail(Malformed("unsupported byte order"));
  ElfDynamic image;
  if (ident[EI_CLASS] == ELFCLASS64) {
    image.is64 = true;
    return ReadDynamic<ElfTypes64>(file, std::move(image));
  }
  if (ident[EI_CLASS] == ELFCLASS32) return ReadDynamic<ElfTypes32>(file, std::move(image));
  return Fail(Malformed("unknown class"));
}

Result<LoaderCache> ReadLoaderCacheFile(const std::string& path, std::uint16_t machine, bool is64) {
  const sys::File file = TRY(datafile::Open(path));
  const auto info = TRY(file.Stat());
  if (static_cast<std::uint64_t>(info.st_size) > kMaxCacheBytes) return Fail(std::string("loader cache too large"));
  const std::string data = TRY(ReadAt(file, 0, static_cast<std::uint64_t>(info.st_size)));

  constexpr std::string_view kOldMagic = "ld.so-1.7.0";
  constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
  std::size_t start = 0;
  if (data.starts_with(kOldMagic)) {
    // The old layout comes first: magic, count, 12-byte entries; the new
    // one follows, aligned to 8 bytes.
    if (data.size() < 16) return Fail(std::string("loader cache truncated"));
    const auto old_count = Load<std::uint32_t>(data, 12);
    start = 16 + static_cast<std::size_t>(old_count) * 12;
    start = (start + 7) & ~std::size_t{7};
  }
  constexpr std::size_t kHeader = 48;
  constexpr std::size_t kEntry = 24;
  if (start + kHeader > data.size() || data.compare(start, kNewMagic.size(), kNewMagic) != 0) {
    return Fail(std::string("loader cache has no entries this loader reads"));
  }
  const auto count = Load<std::uint32_t>(data, start + 20);
  if (start + kHeader + static_cast<std::size_t>(count) * kEntry > data.size()) {
    return Fail(std::string("loader cache truncated"));
  }
  // String offsets count from the start of this layout's header.
  auto string_at = [&](std::uint32_t offset) -> std::optional<std::string> {
    const std::size_t at = start + offset;
    if (at >= data.size()) return std::nullopt;
    const std::size_t end = data.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    return data.substr(at, end - at);
  };
  LoaderCache cache;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = start + kHeader + static_cast<std::size_t>(i) * kEntry;
    const auto flags = Load<std::int32_t>(data, at);
    if (!CacheEntryFits(flags, machine, is64)) continue;
    auto key = string_at(Load<std::uint32_t>(data, at + 4));
    auto value = string_at(Load<std::uint32_t>(data, at + 8));
    if (key && value) cache[*key].push_back(*value);
  }
  return cache;
}

LoaderCache ParseLdconfigOutput(std::string_view text, std::uint16_t machine, bool is64) {
  LoaderCache cache;
  for (const std::string& line : SplitList(text, "\n")) {
    // "\tlibc.so.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libc.so.6"
    const std::size_t open = line.find(" (");
    const std::size_t close = line.find(") => ");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name(line.substr(line.find_first_not_of(" \t"), open - line.find_first_not_of(" \t")));
    const std::string_view flags = std::string_view(line).substr(open + 2, close - open - 2);
    bool fits = true;
    if (machine == EM_X86_64 && is64) fits = flags.find("x86-64") != std::string_view::npos;
    if (machine == EM_AARCH64) fits = flags.find("AArch64") != std::string_view::npos;
    if (machine == EM_386) fits = flags == "libc6" || flags.starts_with("libc6,hwcap");
    if (fits) cache[name].push_back(line.substr(close + 5));
  }
  return cache;
}

Result<std::vector<std::string>> MissingElfLibraries(const std::string& binary, const std::vector<std::string>& env) {
  const ElfDynamic image = TRY(ReadElfDynamic(binary));
  if (image.needed.empty()) return std::vector<std::string>{};

  std::error_code ec;
  fs::path resolved = fs::canonical(binary, ec);
  if (ec) resolved = fs::absolute(binary, ec);
  const std::string origin = resolved.parent_path().string();

  // The loader's order: RPATH (ignored when RUNPATH is set), LD_LIBRARY_PATH,
  // RUNPATH, the cache, the system directories.
  std::vector<std::string> before_cache;
  if (image.runpath.empty()) {
    for (std::string& dir : ExpandSearchPath(image.rpath, origin, image.machine)) before_cache.push_back(dir);
  }
  for (std::string& dir : SplitList(EnvValue(env, "LD_LIBRARY_PATH"), ":;")) before_cache.push_back(dir);
  for (std::string& dir : ExpandSearchPath(image.runpath, origin, image.machine)) before_cache.push_back(dir);

  std::optional<LoaderCache> cache;
  auto cache_hit = [&](const std::string& name) {
    if (!cache) {
      auto file = ReadLoaderCacheFile("/etc/ld.so.cache", image.machine, image.is64);
      if (file) {
        cache = std::move(*file);
      } else if (auto listed = RunLdconfig()) {
        cache = ParseLdconfigOutput(*listed, image.machine, image.is64);
      } else {
        cache = LoaderCache{};
      }
    }
    const auto it = cache->find(name);
    if (it == cache->end()) return false;
    for (const std::string& path : it->second) {
      if (FileExists(path)) return true;
    }
    return false;
  };
  const std::vector<std::string> system_dirs = SystemLibraryDirs(image.machine, image.is64);

  std::vector<std::string> missing;
  std::set<std::string, std::less<>> considered;
  for (const std::string& name : image.needed) {
    if (name.empty() || !considered.insert(name).second) continue;
    if (name.find('/') != std::string::npos) {
      if (!FileExists(name)) missing.push_back(name);
      continue;
    }
    auto in_dirs = [&](const std::vector<std::string>& dirs) {
      for (const std::string& dir : dirs) {
        if (!dir.empty() && FileExists((fs::path(dir) / name).string())) return true;
      }
      return false;
    };
    if (in_dirs(before_cache) || cache_hit(name) || in_dirs(system_dirs)) continue;
    missing.push_back(name);
  }
  return missing;
}

}  // namespace zolt::elfdeps
