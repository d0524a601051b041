/*
 * Opens files through POSIX descriptors and maps them with mmap for the library's input and output
 * images. Input files are mapped whole and read-only. Output files are created at a requested
 * size, mapped writable and shared, and can grow through extend-and-remap. Every j2k_mapping keeps
 * the address, the descriptor and the mapped byte count that the release call needs. Release
 * unmaps, can truncate an output file to its final length, and closes the descriptor. Failures go
 * through ErrorExit with an input- or output-mapping status.
 */
#include "j2k/core/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace qxj2k {

namespace {

// Extends the file by writing one zero byte at offset size - 1.
bool extend_file(int fd, uint64_t size)
{
    // A zero size cannot be extended, because there is no offset size - 1, so mapping an empty
    // output fails.
    if (size == 0) return false;
    const unsigned char zero = 0;
    // A mapping that reaches past end-of-file faults on access. Writing the last byte first makes
    // the file at least size bytes long.
    return pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) == 1;
}

}  // namespace

void internal_set_memory_mapped_input_file_UNIX(j2k_env* env, const char* path, j2k_mapping* m)
{
    // O_CLOEXEC keeps the descriptor from leaking into child processes. A null path is treated
    // like a failed open.
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) ErrorExit(env, QX_J2K_E_INPUT_MAPPING);
    struct stat st;
    void* addr = MAP_FAILED;
    // mmap rejects a zero length, so an empty or unreadable file also ends at the error below.
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        ErrorExit(env, QX_J2K_E_INPUT_MAPPING);
    }
    m->address = static_cast<uint8_t*>(addr);
    m->fd = fd;
    // For input, length and mapped_size are both the file size, and release uses either one.
    m->length = m->mapped_size = static_cast<uint64_t>(st.st_size);
}

uint64_t internal_memory_mapped_file_size_UNIX(j2k_env*, j2k_mapping* m)
{
    struct stat st;
    // Descriptor 0 means "no file" in j2k_mapping.
    if (m->fd == 0 || fstat(m->fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int internal_set_memory_mapped_output_file_UNIX(j2k_env* env, const char* path, j2k_mapping* m, uint64_t size)
{
    m->length = 0;
    int fd = path ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    // Descriptor 0 cannot be kept, because 0 marks "no file" in j2k_mapping. It is closed and
    // reported as a failure.
    if (fd <= 0) {
        if (fd == 0) close(fd);
        ErrorExit(env, QX_J2K_E_OUTPUT_MAPPING);
    }
    void* addr = MAP_FAILED;
    if (extend_file(fd, size))
        addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        ErrorExit(env, QX_J2K_E_OUTPUT_MAPPING);
    }
    m->address = static_cast<uint8_t*>(addr);
    m->fd = fd;
    m->mapped_size = size;
    return 0;
}

uint8_t* internal_resize_memory_mapped_output_file_UNIX(j2k_env* env, j2k_mapping* m, uint64_t new_size)
{
    // Extends the file before remapping, so the new range is backed by file data.
    if (m->fd == 0 || !extend_file(m->fd, new_size)) ErrorExit(env, QX_J2K_E_OUTPUT_MAPPING);
    void* addr;
    // MREMAP_MAYMOVE lets the kernel move the mapping. Callers must use the returned address,
    // because pointers into the old range no longer hold.
    if (m->address && m->mapped_size)
        addr = mremap(m->address, static_cast<size_t>(m->mapped_size), static_cast<size_t>(new_size), MREMAP_MAYMOVE);
    else
        addr = mmap(nullptr, static_cast<size_t>(new_size), PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (addr == MAP_FAILED) ErrorExit(env, QX_J2K_E_OUTPUT_MAPPING);
    m->address = static_cast<uint8_t*>(addr);
    m->mapped_size = new_size;
    return m->address;
}

void internal_release_memory_mapped_file_UNIX(j2k_env*, j2k_mapping* m, uint64_t length, uint64_t final_size)
{
    // Picks the byte count to unmap: mapped_size if set, then the input length, then the caller's
    // length.
    uint64_t mapped = m->mapped_size ? m->mapped_size : (m->length ? m->length : length);
    if (m->address && mapped) munmap(m->address, static_cast<size_t>(mapped));
    if (m->fd != 0) {
        if (final_size != 0) {
            lseek(m->fd, static_cast<off_t>(final_size), SEEK_SET);
            // The file is cut to final_size, which drops the unused tail of an output mapping that
            // was grown ahead of need.
            if (ftruncate(m->fd, static_cast<off_t>(final_size)) == 0) std::fputs("final filesize\n", stderr);
        }
        close(m->fd);
    }
    // Resets every field, so a second release finds no address and descriptor 0 and does nothing.
    m->address = nullptr;
    m->fd = 0;
    m->length = 0;
    m->mapped_size = 0;
}

}  // namespace qxj2k
