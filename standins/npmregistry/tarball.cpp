#include "standins/npmregistry/tarball.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace zolt::standin::npmregistry {

namespace {

constexpr std::size_t kBlock = 512;

void PutOctal(char* field, std::size_t width, unsigned long long value) {
  const std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), width - 1);
  field[width - 1] = '\0';
}

std::string Header(const TarEntry& entry) {
  std::array<char, kBlock> block{};
  std::memcpy(block.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 99));
  PutOctal(&block[100], 8, entry.mode);
  PutOctal(&block[108], 8, 0);
  PutOctal(&block[116], 8, 0);
  PutOctal(&block[124], 12, entry.content.size());
  PutOctal(&block[136], 12, 0);
  block[156] = '0';
  std::memcpy(&block[257], "ustar", 6);
  std::memcpy(&block[263], "00", 2);
  std::memset(&block[148], ' ', 8);
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  const std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(&block[148], checksum.data(), 6);
  block[154] = '\0';
  block[155] = ' ';
  return std::string(block.data(), block.size());
}

Result<std::string> Gzip(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(std::string("gzip: deflateInit2 failed"));
  }
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return Fail(std::string("gzip: deflate did not finish"));
  return out;
}

std::optional<std::string> Gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 64 * 1024> buffer{};
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (out.size() > (64u << 20)) status = Z_MEM_ERROR;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> PackTarball(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& entry : entries) {
    if (entry.name.empty() || entry.name.size() > 99) return Fail(fmt::format("tar: bad entry name {}", entry.name));
    tar += Header(entry);
    tar += entry.content;
    tar.append((kBlock - entry.content.size() % kBlock) % kBlock, '\0');
  }
  tar.append(2 * kBlock, '\0');
  return Gzip(tar);
}

std::optional<std::string> ReadTarballFile(std::string_view tgz, std::string_view name) {
  const auto tar = Gunzip(tgz);
  if (!tar) return std::nullopt;
  std::size_t at = 0;
  while (at + kBlock <= tar->size()) {
    const char* header = tar->data() + at;
    if (header[0] == '\0') return std::nullopt;
    const std::string entry_name(header, ::strnlen(header, 100));
    const std::string size_text(header + 124, ::strnlen(header + 124, 12));
    char* end = nullptr;
    const unsigned long long size = std::strtoull(size_text.c_str(), &end, 8);
    const std::size_t body = at + kBlock;
    if (body + size > tar->size()) return std::nullopt;
    const char type = header[156];
    if ((type == '0' || type == '\0') && entry_name == name) return tar->substr(body, size);
    at = body + (size + kBlock - 1) / kBlock * kBlock;
  }
  return std::nullopt;
}

}  // namespace zolt::standin::npmregistry
