// The floor of a reply pass: only the file I/O that korvane does on the reply
// below the current directory, with the same system calls in the same order,
// and no rewrite. What korvane spends above this is its own work.
//
//   floor STRATEGY [SIZES]
//
// STRATEGY is how each new file takes the place of the old one:
//   rename     write a new file beside it, rename it over the old one
//   exchange   write a new file beside it, swap the two names, unlink the old
//   directory  write every file into a new directory, swap the two
//              directories, remove the old one (for comparison only: the reply
//              directory would become another directory)
// SIZES names a file of "SIZE NAME" lines, the size korvane writes for each
// file; a file it does not name is written 10% longer than it was.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string replyDirectory = ".cmake/api/v1/reply";

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A file's bytes: read into a buffer left uninitialised, as korvane's are.
struct File
{
    std::string name;
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
};

// Regular files directly in the directory, not hidden, the index files last.
std::vector<std::string> listReply()
{
    DIR *dir = opendir(replyDirectory.c_str());
    if (!dir)
        fail(replyDirectory);
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && entry->d_type == DT_REG)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    // In korvane's order: by name, letter case ignored.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    std::stable_partition(names.begin(), names.end(),
        [](const std::string &name) { return name.rfind("index-", 0) != 0; });
    return names;
}

// As korvane reads: opened for reading and writing without blocking, checked
// with fstat, and no more than its size read.
File readWhole(const std::string &name)
{
    const std::string path = replyDirectory + "/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        fail(path);
    File file { name, nullptr, 0, size_t(status.st_size) };
    file.bytes.reset(new char[file.capacity]);
    while (file.size < file.capacity) {
        const ssize_t n = read(fd, file.bytes.get() + file.size, file.capacity - file.size);
        if (n < 0)
            fail(path);
        if (n == 0)
            break;
        file.size += size_t(n);
    }
    close(fd);
    return file;
}

void writeNew(const std::string &path, const File &file, int flags)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        fail(path);
    size_t done = 0;
    while (done < file.size) {
        const ssize_t n = write(fd, file.bytes.get() + done, file.size - done);
        if (n <= 0)
            fail(path);
        done += size_t(n);
    }
    if (fchmod(fd, 0644) != 0 || close(fd) != 0)
        fail(path);
}

void removeDirectory(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        fail(path);
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")
            && unlink((path + "/" + entry->d_name).c_str()) != 0)
            fail(path + "/" + entry->d_name);
    }
    closedir(dir);
    if (rmdir(path.c_str()) != 0)
        fail(path);
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string strategy = argc > 1 ? argv[1] : "";
    if (strategy != "rename" && strategy != "exchange" && strategy != "directory") {
        std::fprintf(stderr, "usage: floor rename|exchange|directory [SIZES]\n");
        return 2;
    }
    std::map<std::string, size_t> sizes;
    if (argc > 2) {
        std::ifstream in(argv[2]);
        size_t size;
        std::string name;
        while (in >> size >> name)
            sizes[name] = size;
    }
    // The new content is the old one, cut or lengthened to the size korvane
    // writes; only the lengthening touches the bytes.
    const auto newContent = [&sizes](File &file) {
        const auto known = sizes.find(file.name);
        const size_t size = known != sizes.end() ? known->second : file.size + file.size / 10;
        if (size > file.capacity) {
            std::unique_ptr<char[]> larger(new char[size]);
            std::memcpy(larger.get(), file.bytes.get(), file.size);
            file.bytes = std::move(larger);
            file.capacity = size;
        }
        if (size > file.size)
            std::memset(file.bytes.get() + file.size, 'x', size - file.size);
        file.size = size;
    };

    const std::string newDirectory = replyDirectory + ".new";
    if (strategy == "directory" && mkdir(newDirectory.c_str(), 0755) != 0)
        fail(newDirectory);

    // Files are read and written in batches, as korvane does.
    constexpr size_t batchFiles = 256;
    constexpr size_t batchBytes = 16 << 20;
    const std::vector<std::string> names = listReply();
    std::vector<File> batch;
    size_t batchSize = 0;
    const auto writeBatch = [&] {
        for (File &file : batch) {
            newContent(file);
            const std::string path = replyDirectory + "/" + file.name;
            if (strategy == "directory") {
                writeNew(newDirectory + "/" + file.name, file, 0);
                continue;
            }
            struct stat status;
            if (lstat(path.c_str(), &status) != 0)
                fail(path);
            const std::string temp = replyDirectory + "/.korvane-floor.tmp";
            writeNew(temp, file, O_EXCL);
            // The check that the file is still the one that was read.
            if (lstat(path.c_str(), &status) != 0)
                fail(path);
            if (strategy == "rename" && rename(temp.c_str(), path.c_str()) != 0)
                fail(path);
            if (strategy == "exchange"
                && (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0
                    || unlink(temp.c_str()) != 0))
                fail(path);
        }
        batch.clear();
        batchSize = 0;
    };
    for (const std::string &name : names) {
        // The index files are a phase of their own.
        if (name.rfind("index-", 0) == 0 && !batch.empty()
            && batch.back().name.rfind("index-", 0) != 0)
            writeBatch();
        batch.push_back(readWhole(name));
        batchSize += batch.back().size;
        if (batch.size() >= batchFiles || batchSize >= batchBytes)
            writeBatch();
    }
    writeBatch();

    if (strategy == "directory") {
        if (renameat2(
                AT_FDCWD, newDirectory.c_str(), AT_FDCWD, replyDirectory.c_str(), RENAME_EXCHANGE)
            != 0)
            fail(replyDirectory);
        removeDirectory(newDirectory);
    }
    return 0;
}
