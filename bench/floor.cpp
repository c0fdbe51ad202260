// The floor of a reply pass: only the file I/O that korvane does on the reply
// below the current directory, with the same system calls in the same order,
// and no rewrite. What korvane spends above this is its own work.
//
//   floor [-C] [-j THREADS] [-B FILES] [--stream BYTES] -S E [SIZES]
//   floor [-C] STRATEGY [SIZES]
//
// With -C it also rewrites compile_commands.json in the current directory,
// just before the index files, as korvane --compile-commands does.
//
// With --stream each worker of the E strategy reads and writes a file through
// a buffer of BYTES of its own, reused from file to file, instead of holding
// the whole file: the floor of a pass that streams, whose memory does not grow
// with a file. Every other system call is the same.
//
// STRATEGY is how each new file takes the place of the old one:
//   E          the floor that keeps every promise, also through a power cut:
//              THREADS workers (-j, default 1) read each file, write the new
//              one beside it and start its writeback; one committer, in
//              listing order and in batches of FILES (-B, default 64), writes
//              the batch's record entries and waits for their writeback, then
//              for each file waits for its writeback, swaps the two names and
//              unlinks the old one. The index files are the last batch, in
//              which the record is written anew and swapped in likewise.
//   exchange   on one thread: write a new file beside it, swap the two names,
//              unlink the old (no writeback wait, no record)
//   rename     on one thread: write a new file beside it, rename it over the
//              old one
//   directory  write every file into a new directory, swap the two
//              directories, remove the old one (for comparison only: the reply
//              directory would become another directory)
// SIZES names a file of "SIZE NAME" lines, the size korvane writes for each
// file; a file it does not name is written 10% longer than it was.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string apiDirectory = ".cmake/api/v1";
const std::string replyDirectory = apiDirectory + "/reply";
// Beside korvane's own record, so that a run of the floor leaves it alone.
const std::string recordPath = apiDirectory + "/korvane-floor-record";

// Exits at once: a worker may fail while the others still run.
[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(1);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
        "usage: floor [-C] [-j THREADS] [-B FILES] [--stream BYTES] -S E [SIZES]\n"
        "       floor [-C] exchange|rename|directory [SIZES]\n");
    std::exit(2);
}

bool isIndex(const std::string &name)
{
    return name.rfind("index-", 0) == 0;
}

// compile_commands.json by its path from the reply directory, the name
// korvane's record gives it.
const std::string compileCommandsName = "../../../../compile_commands.json";
bool withCompileCommands = false;

// A new file beside the file at `path`, as korvane makes them.
std::string besidePath(const std::string &path, const std::string &name)
{
    return path.substr(0, path.rfind('/') + 1) + name;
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
    const auto indexFiles = std::stable_partition(
        names.begin(), names.end(), [](const std::string &name) { return !isIndex(name); });
    if (withCompileCommands)
        names.insert(indexFiles, compileCommandsName);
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

void writeAll(int fd, const char *bytes, size_t size, const std::string &path)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n <= 0)
            fail(path);
        done += size_t(n);
    }
}

// Writes the file's bytes to a new file at `path` and returns it still open.
int writeNewOpen(const std::string &path, const File &file, int flags)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        fail(path);
    writeAll(fd, file.bytes.get(), file.size, path);
    if (fchmod(fd, 0644) != 0)
        fail(path);
    return fd;
}

void writeNew(const std::string &path, const File &file, int flags)
{
    if (close(writeNewOpen(path, file, flags)) != 0)
        fail(path);
}

// Returns once the data written to fd is on the disk (the whole file when
// length is 0): what the crash-safe pass waits for before a name changes.
void waitForWriteback(int fd, off_t offset, off_t length, const std::string &path)
{
    if (sync_file_range(fd, offset, length,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
        != 0)
        fail(path);
}

void swapNames(const std::string &temp, const std::string &path)
{
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0
        || unlink(temp.c_str()) != 0)
        fail(path);
}

void checkStill(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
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

// The new content is the old one, cut or lengthened to the size korvane
// writes; only the lengthening touches the bytes.
class NewContent
{
public:
    explicit NewContent(const char *sizesPath)
    {
        if (!sizesPath)
            return;
        std::ifstream in(sizesPath);
        size_t size;
        std::string name;
        while (in >> size >> name)
            m_sizes[name] = size;
    }

    // The size korvane writes for the file `name` of `size` bytes. Safe on
    // several threads at once, as are the others: the sizes are only read.
    size_t sizeOf(const std::string &name, size_t size) const
    {
        const auto known = m_sizes.find(name);
        return known != m_sizes.end() ? known->second : size + size / 10;
    }

    void apply(File &file) const
    {
        const size_t size = sizeOf(file.name, file.size);
        if (size > file.capacity) {
            std::unique_ptr<char[]> larger(new char[size]);
            std::memcpy(larger.get(), file.bytes.get(), file.size);
            file.bytes = std::move(larger);
            file.capacity = size;
        }
        if (size > file.size)
            std::memset(file.bytes.get() + file.size, 'x', size - file.size);
        file.size = size;
    }

private:
    std::map<std::string, size_t> m_sizes;
};

// On one thread, in korvane's batches of 256 files or 16 MiB, without the
// record or a writeback wait: the pass as it was before it kept its promises
// through a power cut.
void runSerial(const std::string &strategy, const NewContent &newContent)
{
    const std::string newDirectory = replyDirectory + ".new";
    if (strategy == "directory" && mkdir(newDirectory.c_str(), 0755) != 0)
        fail(newDirectory);

    constexpr size_t batchFiles = 256;
    constexpr size_t batchBytes = 16 << 20;
    const std::vector<std::string> names = listReply();
    std::vector<File> batch;
    size_t batchSize = 0;
    const auto writeBatch = [&] {
        for (File &file : batch) {
            newContent.apply(file);
            const std::string path = replyDirectory + "/" + file.name;
            if (strategy == "directory") {
                writeNew(newDirectory + "/" + file.name, file, 0);
                continue;
            }
            checkStill(path);
            const std::string temp = besidePath(path, ".korvane-floor.tmp");
            writeNew(temp, file, O_EXCL);
            // The check that the file is still the one that was read.
            checkStill(path);
            if (strategy == "rename" && rename(temp.c_str(), path.c_str()) != 0)
                fail(path);
            if (strategy == "exchange")
                swapNames(temp, path);
        }
        batch.clear();
        batchSize = 0;
    };
    for (const std::string &name : names) {
        // The index files are a phase of their own.
        if (isIndex(name) && !batch.empty() && !isIndex(batch.back().name))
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
}

// Reads the file `name` through `buffer` and writes its new content, cut or
// lengthened to the size korvane writes, to a new file at `temp` as it goes;
// opened, checked and read as readWhole() does. Returns the new file still
// open, and its size in `written`.
int streamNewOpen(const std::string &name, const std::string &temp, const NewContent &newContent,
    char *buffer, size_t bufferSize, size_t &written)
{
    const std::string path = replyDirectory + "/" + name;
    const int in = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0)
        fail(path);
    const size_t size = newContent.sizeOf(name, size_t(status.st_size));
    checkStill(path);
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, 0644);
    if (out < 0)
        fail(temp);
    written = 0;
    // All of the old content is read, as korvane reads it, even where less is
    // written.
    for (size_t left = size_t(status.st_size); left > 0;) {
        const ssize_t n = read(in, buffer, std::min(bufferSize, left));
        if (n < 0)
            fail(path);
        if (n == 0)
            break;
        left -= size_t(n);
        const size_t kept = std::min(size_t(n), size - written);
        writeAll(out, buffer, kept, temp);
        written += kept;
    }
    close(in);
    // The lengthening, a buffer at a time.
    while (written < size) {
        const size_t n = std::min(bufferSize, size - written);
        std::memset(buffer, 'x', n);
        writeAll(out, buffer, n, temp);
        written += n;
    }
    if (fchmod(out, 0644) != 0)
        fail(temp);
    return out;
}

// A new file written beside the old one, its writeback started, still open
// for the committer's wait.
struct Written
{
    int fd = -1;
    std::string temp;
    size_t size = 0;
    bool ready = false;
};

// Workers and one committer handing files over through blocking waits: a
// worker waits while it is too far ahead of the committer, the committer while
// the next file in order is not written yet.
class SafeExchange
{
public:
    // Each worker streams its files through a buffer of `streamBytes` where
    // that is not 0, and reads each whole otherwise.
    SafeExchange(const NewContent &newContent, size_t jobs, size_t batchFiles, size_t streamBytes)
        : m_newContent(newContent), m_names(listReply()), m_written(m_names.size()), m_jobs(jobs),
          m_batchFiles(batchFiles), m_streamBytes(streamBytes)
    {
        // A whole batch, and the next one in the making, open at once.
        m_window = 2 * batchFiles + jobs;
        rlimit files {};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        // A few left for the record, the listing and the standard streams.
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            m_window = std::min(m_window, size_t(std::max<rlim_t>(files.rlim_cur, 32) - 16));
        if (m_window < batchFiles) {
            std::fprintf(stderr, "floor: a batch of %zu files needs more open files\n", batchFiles);
            std::exit(2);
        }
    }

    void run()
    {
        m_limit = std::min(m_names.size(), m_window);
        std::vector<std::thread> workers;
        for (size_t i = 0; i < m_jobs; ++i)
            workers.emplace_back([this] { work(); });
        commit();
        for (std::thread &worker : workers)
            worker.join();
    }

private:
    void work()
    {
        const std::unique_ptr<char[]> buffer(m_streamBytes ? new char[m_streamBytes] : nullptr);
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_mayTake.wait(
                    lock, [this] { return m_next < m_limit || m_next == m_names.size(); });
                if (m_next == m_names.size())
                    return;
                i = m_next++;
            }
            Written written;
            written.temp = besidePath(
                replyDirectory + "/" + m_names[i], ".korvane-floor-" + std::to_string(i) + ".tmp");
            if (buffer) {
                written.fd = streamNewOpen(m_names[i], written.temp, m_newContent, buffer.get(),
                    m_streamBytes, written.size);
            } else {
                File file = readWhole(m_names[i]);
                m_newContent.apply(file);
                checkStill(replyDirectory + "/" + m_names[i]);
                written.fd = writeNewOpen(written.temp, file, O_EXCL);
                written.size = file.size;
            }
            if (sync_file_range(written.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
                fail(written.temp);
            written.ready = true;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_written[i] = std::move(written);
            }
            m_isWritten.notify_one();
        }
    }

    void commit()
    {
        // The batches in listing order, the index files in one batch of their
        // own after every other file.
        const size_t others = size_t(std::count_if(
            m_names.begin(), m_names.end(), [](const std::string &n) { return !isIndex(n); }));
        std::vector<std::pair<size_t, size_t>> batches;
        for (size_t begin = 0; begin < others; begin += m_batchFiles)
            batches.emplace_back(begin, std::min(others, begin + m_batchFiles));
        if (others < m_names.size())
            batches.emplace_back(others, m_names.size());

        const int record = open(recordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (record < 0)
            fail(recordPath);
        std::string allEntries;
        off_t recordSize = 0;
        for (size_t b = 0; b < batches.size(); ++b) {
            const auto [begin, end] = batches[b];
            std::string entries = b == 0 ? "korvane mapped files 1\n" : "";
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                for (size_t i = begin; i < end; ++i) {
                    m_isWritten.wait(lock, [this, i] { return m_written[i].ready; });
                    entries += "[\"" + m_names[i] + "\",\"" + std::to_string(m_written[i].size)
                        + "\",\"0123456789abcdef\"]\n";
                }
            }
            allEntries += entries;
            // The entries are on the disk before any file they describe
            // changes.
            writeAll(record, entries.data(), entries.size(), recordPath);
            waitForWriteback(record, recordSize, off_t(entries.size()), recordPath);
            recordSize += off_t(entries.size());
            for (size_t i = begin; i < end; ++i) {
                Written written;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    written = std::move(m_written[i]);
                    m_limit = std::min(m_names.size(), i + 1 + m_window);
                }
                m_mayTake.notify_one();
                const std::string path = replyDirectory + "/" + m_names[i];
                waitForWriteback(written.fd, 0, 0, written.temp);
                if (close(written.fd) != 0)
                    fail(written.temp);
                // The check that the file is still the one that was read.
                checkStill(path);
                swapNames(written.temp, path);
            }
        }
        if (close(record) != 0)
            fail(recordPath);
        // At the end the record is written anew in one piece, as korvane
        // compacts it, and replaced like any other file.
        const std::string temp = apiDirectory + "/.korvane-floor-record.tmp";
        File whole { temp, nullptr, allEntries.size(), allEntries.size() };
        whole.bytes.reset(new char[whole.size]);
        std::memcpy(whole.bytes.get(), allEntries.data(), whole.size);
        const int fd = writeNewOpen(temp, whole, O_EXCL);
        waitForWriteback(fd, 0, 0, temp);
        if (close(fd) != 0)
            fail(temp);
        checkStill(recordPath);
        swapNames(temp, recordPath);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_limit = m_names.size();
        m_mayTake.notify_all();
    }

    const NewContent &m_newContent;
    const std::vector<std::string> m_names;
    std::vector<Written> m_written;
    const size_t m_jobs;
    const size_t m_batchFiles;
    const size_t m_streamBytes;
    size_t m_window = 0;
    std::mutex m_mutex;
    std::condition_variable m_mayTake;
    std::condition_variable m_isWritten;
    size_t m_next = 0;
    size_t m_limit = 0;
};

size_t positive(const char *text)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value == 0)
        usage();
    return size_t(value);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string strategy;
    size_t jobs = 1;
    size_t batchFiles = 64;
    size_t streamBytes = 0;
    bool threadOptions = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "-C") {
            withCompileCommands = true;
            continue;
        }
        if (i + 1 == argc
            || (option != "-j" && option != "-B" && option != "-S" && option != "--stream"))
            usage();
        const char *value = argv[++i];
        if (option == "-S")
            strategy = value;
        else
            threadOptions = true;
        if (option == "-j")
            jobs = positive(value);
        if (option == "-B")
            batchFiles = positive(value);
        if (option == "--stream")
            streamBytes = positive(value);
    }
    if (strategy.empty() && i < argc)
        strategy = argv[i++];
    if (i + 1 < argc
        || (strategy != "E" && strategy != "exchange" && strategy != "rename"
            && strategy != "directory")
        || (strategy != "E" && threadOptions) || (strategy == "directory" && withCompileCommands))
        usage();
    const NewContent newContent(i < argc ? argv[i] : nullptr);
    if (strategy == "E")
        SafeExchange(newContent, jobs, batchFiles, streamBytes).run();
    else
        runSerial(strategy, newContent);
    return 0;
}
