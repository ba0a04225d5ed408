#pragma once
// A temporary folder for one test, removed with everything in it at the end.

#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to name (relative to the folder); returns the full path.
  std::string write(const std::string& name, const std::string& text, int mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace testing_support
