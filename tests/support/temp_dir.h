// A fresh directory for one test: created with a unique name that no other
// process can have taken (the creation itself is the claim), and removed with
// everything in it when the TempDir ends.
//
//   TEST(Storage, Something) {
//       pwk::test::TempDir dir;
//       const std::string name = dir.File("a.pwk");
//       ...
//   }
#pragma once

#include <string>

namespace pwk::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The name of leaf inside the directory, with the platform's separator.
    std::string File(const std::string& leaf) const;

private:
    std::string path_;
};

}  // namespace pwk::test
