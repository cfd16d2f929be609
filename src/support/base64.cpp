#include "support/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vostrelin {

namespace {

// The encoder takes an int length; longer input goes through in pieces of
// whole 3-byte groups, so the pieces join without padding in between.
constexpr size_t ENCODE_PIECE = 3 * (size_t{1} << 20);
// The decoder takes an int length too.
constexpr size_t DECODE_PIECE = 4 * (size_t{1} << 20);

// The value of an alphabet character (never '=').
unsigned sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  return c == '+' ? 62 : 63;
}

// Whether every byte is of the alphabet, '=' not included. Written without
// branches in the loop, on byte-wide values, so that the compiler checks
// many bytes at once.
bool all_alphabet(std::string_view text) {
  constexpr size_t BLOCK = 4096;
  for (size_t at = 0; at < text.size(); at += BLOCK) {
    std::string_view block = text.substr(at, BLOCK);
    unsigned char bad = 0;
    for (char ch : block) {
      unsigned char c = static_cast<unsigned char>(ch);
      unsigned char ok = static_cast<unsigned char>(static_cast<unsigned char>(c - 'A') < 26);
      ok |= static_cast<unsigned char>(static_cast<unsigned char>(c - 'a') < 26);
      ok |= static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10);
      ok |= static_cast<unsigned char>(c == '+');
      ok |= static_cast<unsigned char>(c == '/');
      bad |= static_cast<unsigned char>(ok ^ 1);
    }
    if (bad != 0) return false;
  }
  return true;
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
  unsigned char* dst = reinterpret_cast<unsigned char*>(out.data()) + start;
  while (!bytes.empty()) {
    size_t piece = std::min(bytes.size(), ENCODE_PIECE);
    int n = EVP_EncodeBlock(dst, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(piece));
    dst += n;
    bytes.remove_prefix(piece);
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  if (static_cast<size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  // The decoder is lenient (white space, padding in the middle, stray bits);
  // only a text that encoding gives back unchanged is canonical.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::optional<size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return size_t{0};
  size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string_view groups = text.substr(0, text.size() - padding);
  if (!all_alphabet(groups)) return std::nullopt;
  // The bits of the last character that no byte uses must be zero, or the
  // text is not the one encoding would give.
  unsigned unused = padding == 0 ? 0 : sextet(groups.back()) & (padding == 1 ? 0x3u : 0xFu);
  if (unused != 0) return std::nullopt;
  return text.size() / 4 * 3 - padding;
}

bool append_base64_decoded(std::string& out, std::string_view groups) {
  if (groups.size() % 4 != 0) return false;
  size_t start = out.size();
  out.resize(start + groups.size() / 4 * 3);
  unsigned char* dst = reinterpret_cast<unsigned char*>(out.data()) + start;
  while (!groups.empty()) {
    size_t piece = std::min(groups.size(), DECODE_PIECE);
    std::string_view part = groups.substr(0, piece);
    int n = EVP_DecodeBlock(dst, reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(piece));
    if (n < 0) {
      out.resize(start);
      return false;
    }
    dst += n;
    groups.remove_prefix(piece);
    // The decoder writes zero bytes for the padding; they are no data.
    if (groups.empty()) {
      if (part.back() == '=') --dst;
      if (part.size() >= 2 && part[part.size() - 2] == '=') --dst;
    }
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

}  // namespace vostrelin
