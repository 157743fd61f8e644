// A folder of its own for one test, removed with everything in it afterwards.
#ifndef TESTS_TEMPDIR_H
#define TESTS_TEMPDIR_H

#include <filesystem>
#include <random>
#include <string>

class TempDir
{
public:
  explicit TempDir (const std::string &prefix)
  {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path ();
    // create_directory gives false for a name that already exists, so the loop draws a new number
    // until it has made the folder itself. Other errors throw and leave the loop.
    do
      this->path_ = base / (prefix + "." + std::to_string (random ()));
    while (!std::filesystem::create_directory (this->path_));
  }
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;
  ~TempDir ()
  {
    std::error_code ignored;
    // With an error_code a failed removal is passed over; the throwing form could end the program
    // from a destructor.
    std::filesystem::remove_all (this->path_, ignored);
  }

  std::string path () const { return this->path_.string (); }
  std::string path (const std::string &name) const { return (this->path_ / name).string (); }

private:
  std::filesystem::path path_;
};

#endif /* TESTS_TEMPDIR_H */
