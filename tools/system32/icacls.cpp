// icacls.exe stand-in: the one grant the application makes,
//   icacls <folder> /grant *S-1-15-2-2:(OI)(CI)(RX)   (or *S-1-15-2-1)
// i.e. read and execute for every application, inherited by all below.
// On Linux that is read for everyone, plus search on folders and execute on
// files someone may already execute (chmod -R a+rX). Entries that already
// allow it are left untouched; links are not followed.
#include <ftw.h>
#include <sys/stat.h>

#include "standin.h"

namespace {

using namespace zl::standin;

int processed = 0;
int failed = 0;

int refuse(std::string_view message) {
  print_err(message);
  print_err("\n");
  return 1;
}

int grant(const char* path, const struct stat* st, int type, FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;
  if (type == FTW_DNR || type == FTW_NS) {
    print_err(std::string(path) + ": Access is denied.\n");
    ++failed;
    return 0;
  }
  mode_t want = S_IRGRP | S_IROTH;
  if (S_ISDIR(st->st_mode) || (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) want |= S_IXGRP | S_IXOTH;
  if ((st->st_mode & want) != want && ::chmod(path, (st->st_mode & 07777) | want) != 0) {
    print_err(std::string(path) + ": " + errno_text(errno) + "\n");
    ++failed;
    return 0;
  }
  ++processed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !ascii_iequals(argv[2], "/grant")) {
    return refuse("this icacls.exe only runs: icacls <folder> /grant *S-1-15-2-2:(OI)(CI)(RX)");
  }
  const std::string_view spec = argv[3];
  if (spec != "*S-1-15-2-2:(OI)(CI)(RX)" && spec != "*S-1-15-2-1:(OI)(CI)(RX)") {
    return refuse("Invalid parameter \"" + std::string(spec) +
                  "\": only the application-package grants (RX) with (OI)(CI) are supported here.");
  }
  struct stat st {};
  if (::lstat(argv[1], &st) != 0) {
    print_err(std::string(argv[1]) + ": " + errno_text(errno) + "\n");
    print_out("Successfully processed 0 files; Failed processing 1 files\n");
    return 2;
  }
  if (::nftw(argv[1], grant, 32, FTW_PHYS) != 0) ++failed;
  print_out("processed file: " + std::string(argv[1]) + "\n");
  print_out("Successfully processed " + std::to_string(processed) + " files; Failed processing " +
            std::to_string(failed) + " files\n");
  return failed == 0 ? 0 : 1;
}
