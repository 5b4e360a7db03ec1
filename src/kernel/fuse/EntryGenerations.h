// A new inode for a file another client replaced, on both routes.
//
// The kernel keeps one set of pages and one size per inode, shared by all
// of its open files: a program that opened the old version would read the
// new version's pages and size once a new open brought them in. libfuse's
// high-level API keeps one node (and node number) per path for as long as
// the kernel remembers it and has no way to start it anew. So the node
// numbers the kernel sees carry the item's generation (ItemNumbers) in
// their upper half: libfuse's own numbers stay below 2^32, an answer that
// names an item of generation g gets number + g * 2^32, and every request
// has the generation taken out of its numbers again before libfuse sees
// it. A renewed file thus gets a new inode at its next lookup, while the
// files opened on the old one keep theirs: what they read comes from the
// old version's pages or from this volume, which answers EIO for what it
// cannot serve of that version, never bytes or a size of the new one.
//
// The request a thread reads from the device is the one it answers next
// (libfuse's loop reads, serves and answers on one thread), so what is
// known about it is kept per thread: the generation its node number
// carried, and the one the volume's handler gave the item it answers.
//
// Lock: gRenewedMu (a leaf, plain) guards the generations given out per
// node, which notices to the kernel need; held for a look or a change.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace korimo::platform {

class ItemNumbers;

// Called by a volume's attribute handler once it found the item at `path`:
// an answer naming the item, if the request this thread serves gets one,
// gives the kernel the node of the item's generation.
void answerItemGeneration(const ItemNumbers& numbers, const char* path);
// Whether the request this thread serves is about the inode of an earlier
// generation of the item at `path` (one another client's version
// replaced).
bool servingAnEarlierInode(const ItemNumbers& numbers, const char* path);

// Device hooks of the volume whose device is `fd`: a request just read
// (`length` bytes, changed in place) and an answer or notice about to be
// written.
void noteRequestServed(int fd, void* request, std::size_t length);
void stampGeneration(int fd, struct iovec* iov, int count);

}  // namespace korimo::platform
