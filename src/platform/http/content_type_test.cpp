/*
 * Compares sniffing with a Go peer and extension lookups with fixed strings. The sniffing test
 * sends its samples to the peer in one batch and checks DetectContentType against the reply at the
 * same index, so the expected types are not written down here.
 */
#include "platform/http/content_type.h"

#include <gtest/gtest.h>

#include "support/go_peer.h"

namespace kopa::platform::http {
namespace {

using namespace std::string_literals;

// The s suffix keeps NUL bytes inside a sample; a plain literal converted to a string would end at
// the first one. Some literals are split, as in "\x00" "asm\x01", because a hex escape takes in
// the hex digits that follow it and would swallow the a.
TEST(ContentTypeTest, SniffingMatchesGo) {
  // One sample per signature and near misses around them.
  const std::vector<std::string> samples = {
      ""s,
      "hello, world\n"s,
      "  \n<!DOCTYPE html><html>"s,
      "<HTML>"s,
      "<html"s,                         // no tag-terminating byte
      "<htmlx>"s,
      "<p>para"s,
      "<!-- comment -->"s,
      "<br/>"s,
      "\t<?xml version=\"1.0\"?>"s,
      "{\"json\": true}"s,              // JSON is not sniffed
      "%PDF-1.4"s,
      "%!PS-Adobe-3.0"s,
      "\xFE\xFF\x00\x41"s,
      "\xFF\xFE\x41\x00"s,
      "\xEF\xBB\xBFtext"s,
      "\x00\x00\x01\x00\x01"s,
      "BMxxxx"s,
      "GIF89a..."s,
      "RIFF\x10\x00\x00\x00WEBPVP8 "s,
      "\x89PNG\x0D\x0A\x1A\x0A...."s,
      "\xFF\xD8\xFF\xE0"s,
      "FORM\x00\x00\x00\x00" "AIFF"s,
      "ID3\x03"s,
      "OggS\x00\x02"s,
      "MThd\x00\x00\x00\x06\x00"s,
      "RIFF\x00\x00\x00\x00" "AVI LIST"s,
      "RIFF\x00\x00\x00\x00WAVEfmt "s,
      "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s,
      "\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00mp41"s,
      "\x1A\x45\xDF\xA3"s,
      std::string(34, '\x07') + "LPxx"s,
      "\x00\x01\x00\x00"s,
      "OTTO"s,
      "ttcf"s,
      "wOFF"s,
      "wOF2"s,
      "\x1F\x8B\x08"s,
      "PK\x03\x04"s,
      "Rar!\x1A\x07\x00"s,
      "Rar!\x1A\x07\x01\x00"s,
      "\x00" "asm\x01"s,
      "binary\x01\x02"s,
      "text with \x1B escape"s,
      std::string(600, 'a') + "\x01"s,  // the control byte lies past the sniffed 512 bytes
  };
  auto replies = kopa::testing::CallGoPeer("http.sniff", samples);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(replies[i].ok);
    EXPECT_EQ(DetectContentType(samples[i]), replies[i].out) << "sample " << i;
  }
}

TEST(ContentTypeTest, ExtensionsIgnoreCaseAndUnknownIsEmpty) {
  // Upper case covers the case folding. The empty results matter to ServeContent, which sniffs the
  // data when the extension gives no type.
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".woff2"), "font/woff2");
  EXPECT_EQ(TypeByExtension(".pkg"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
}  // namespace kopa::platform::http
