// The carried engine: `zolt` holds the compressed stand-in in its image, the
// stream unpacks into a program that answers --version, and a release build
// fixes the digest of exactly the unpacked bytes.

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "backend/adapters/embeddedengine/embedded_engine.h"
#include "backend/adapters/sidecar/digest.h"
#include "testsupport/temp_home.h"

namespace zolt::embeddedengine {

CarriedEngine ReleaseCarriedForTest();
CarriedEngine OtherPayloadForTest();

namespace {

namespace fs = std::filesystem;
using sidecar::Sha256Hex;
using testsupport::TempHome;

std::string ReadAll(const fs::path& path) { return TempHome::Read(path).value_or(""); }

std::string Bytes(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> Gunzip(std::string_view compressed) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The bytes of the named section of a 64-bit ELF file, as the file holds them.
std::optional<std::string> ElfSection(const std::string& image, std::string_view name) {
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
    return s;
  };
  if (header.e_shoff + std::size_t{header.e_shnum} * header.e_shentsize > image.size()) return std::nullopt;
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (std::string_view(image.data() + names.sh_offset + s.sh_name) != name) continue;
    if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > image.size()) return std::nullopt;
    return image.substr(s.sh_offset, s.sh_size);
  }
  return std::nullopt;
}

struct Ran {
  int code = -1;
  std::string output;
};

// Runs `program --version` with an empty environment and returns its
// standard output and exit code.
Ran RunVersion(const fs::path& program) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string path = program.string();
  std::string flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
    return ran;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

fs::path Unpack(const TempHome& home, std::string_view bytes) {
  const fs::path path = home.root() / std::string(kFileName);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(EmbeddedEngine, ZoltCarriesTheStandinAndItRunsVersion) {
  TempHome home;
  const std::string standin = ReadAll(ZOLT_CARRIED_ENGINE);
  ASSERT_FALSE(standin.empty());
  // Carried without debug sections: far smaller than the build's stand-in.
  EXPECT_LT(standin.size(), ReadAll(ZOLT_ENGINE_STANDIN).size());

  // Read the payload out of the zolt executable itself, as bytes on disk.
  const auto carried = ElfSection(ReadAll(ZOLT_EXE), "zolt_engine_gz");
  ASSERT_TRUE(carried) << "no payload section in " << ZOLT_EXE;
  EXPECT_EQ(*carried, Bytes(Carried().gzip));
  const auto unpacked = Gunzip(*carried);
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(*unpacked == standin) << "the unpacked engine differs from the built stand-in";

  const Ran ran = RunVersion(Unpack(home, *unpacked));
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(ran.output.starts_with("zolt-cli ")) << ran.output;
  EXPECT_EQ(ran.output, RunVersion(ZOLT_ENGINE_STANDIN).output);

  // Every build knows what it carries; only a release build checks it.
  EXPECT_EQ(Carried().content_digest, Sha256Hex(*unpacked));
  if (ZOLT_RELEASE_BUILD_FOR_TEST) {
    EXPECT_EQ(Carried().expected_digest, Sha256Hex(*unpacked));
  } else {
    EXPECT_EQ(Carried().expected_digest, "") << "a local build fixes no digest";
  }
}

TEST(EmbeddedEngine, ReleaseBuildFixesTheDigestOfTheUnpackedEngine) {
  TempHome home;
  const CarriedEngine release = ReleaseCarriedForTest();
  const auto unpacked = Gunzip(Bytes(release.gzip));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(release.expected_digest.size(), 64u);
  EXPECT_EQ(release.expected_digest, Sha256Hex(*unpacked));
  EXPECT_EQ(release.expected_digest, Sha256Hex(ReadAll(ZOLT_CARRIED_ENGINE)));
  EXPECT_EQ(RunVersion(Unpack(home, *unpacked)).code, 0);
}

TEST(EmbeddedEngine, TestBuildsCanCarryAnotherPayloadAndDigest) {
  const CarriedEngine other = OtherPayloadForTest();
  EXPECT_EQ(Gunzip(Bytes(other.gzip)), "not an engine\n");
  EXPECT_EQ(other.expected_digest, std::string(64, '0'));
  // The fixed digest does not change what the build says the payload is.
  EXPECT_EQ(other.content_digest, Sha256Hex("not an engine\n"));
  // Each payload sits in its own bytes.
  EXPECT_NE(Bytes(other.gzip), Bytes(Carried().gzip));
}

}  // namespace
}  // namespace zolt::embeddedengine
