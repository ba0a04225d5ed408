#include "media/ffmpeg_find.h"

namespace media {
std::string findFFmpeg(const std::string& explicitPath) { return explicitPath; }
bool hasSRT(const std::string&) { return false; }
}  // namespace media
