// Base64 with the standard alphabet and "=" padding. Decoding is strict: it
// accepts exactly the texts that encoding produces, nothing else (no white
// space, no missing or extra padding, no stray bits after the last byte).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrelin {

std::string base64_encode(std::string_view bytes);
// Appends the encoding of bytes to out, without a copy of its own.
void append_base64(std::string& out, std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// How many bytes text decodes to, or nothing when base64_decode refuses it.
// Reads text once and copies nothing, so a text of megabytes costs little
// more than reading it.
std::optional<size_t> base64_decoded_size(std::string_view text);

// Decodes whole 4-character groups of a text already known to be canonical
// (a piece of one cut at a group boundary, padding only in its last group),
// appending the bytes to out. False, with out unchanged, when they are not
// Base64.
bool append_base64_decoded(std::string& out, std::string_view groups);

}  // namespace vostrelin
