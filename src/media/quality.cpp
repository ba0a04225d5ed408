/*
 * Maps a quality name to its main and extra bitrate and height through one fixed table that both
 * lookups share.
 */
#include "media/quality.h"

namespace media {
namespace {

struct Row {
  std::string_view name;
  quality main;
  quality extra;
};

constexpr Row kRows[] = {
    {"low", {480, 1200}, {240, 400}},
    {"standard", {720, 2500}, {360, 800}},
    {"high", {1080, 4500}, {480, 1200}},
};

const Row& lookup(std::string_view name) {
  for (const Row& r : kRows) {
    if (r.name == name) return r;
  }
  // Index 1 is "standard": a row inserted above it would change the fallback.
  return kRows[1];
}

}  // namespace

quality qualities(std::string_view name) { return lookup(name).main; }
quality extraQualities(std::string_view name) { return lookup(name).extra; }

}  // namespace media
