/*
 * Compresses and decompresses a single block with LZSS over a 4096-byte ring whose first N - F
 * bytes start as spaces, finding matches through binary search trees keyed on up to F bytes.
 * referenceEncodeBlock writes a 12-byte header (a four-byte signature, then the original and
 * packed lengths as little-endian 32-bit values) followed by groups of one flag byte and up to
 * eight items. referenceDecodeBlock reads the packed length from that header and replays the items
 * into the same ring layout. Both functions use the file-scope ring and tree arrays and reset the
 * parts they read at the start of each call, so calls must not overlap.
 */
#include "LzssReference.h"

namespace {

constexpr int N = 4096;
constexpr int F = 18;
constexpr int THRESHOLD = 2;
constexpr int NIL = N;

// Holds N + F - 1 bytes so a comparison of up to F bytes from any ring position reads straight on;
// the encoder mirrors the first F - 1 positions past N to keep those bytes equal to the wrapped
// ones.
unsigned char textBuf[N + F - 1];
int matchPosition;
int matchLength;
// Tree links indexed by ring position; rson has 256 extra slots, N + 1 to N + 256, one root per
// first byte, and slot N of each array absorbs writes made through the NIL sentinel.
int lson[N + 1];
int rson[N + 257];
int dad[N + 1];

std::uint32_t readU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void writeU32(unsigned char* p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

// Descends from the root for key[0], going right when cmp >= 0 and left otherwise, comparing up to
// F bytes at each node and keeping the longest match in matchPosition and matchLength.
void insertNode(int r) {
    int i = 0;
    // Starting at 1 makes the first step always follow the root's rson.
    int cmp = 1;
    unsigned char* key = &textBuf[r];
    int p = N + 1 + key[0];
    rson[r] = lson[r] = NIL;
    matchLength = 0;
    for (;;) {
        if (cmp >= 0) {
            if (rson[p] != NIL) {
                p = rson[p];
            } else {
                rson[p] = r;
                dad[r] = p;
                return;
            }
        } else {
            if (lson[p] != NIL) {
                p = lson[p];
            } else {
                lson[p] = r;
                dad[r] = p;
                return;
            }
        }
        for (i = 1; i < F; i++)
            if ((cmp = key[i] - textBuf[p + i]) != 0)
                break;
        if (i > matchLength) {
            matchPosition = p;
            if ((matchLength = i) >= F)
                break;
        }
    }
    // A full F-byte match ends the descent: r takes over p's parent and children, and p is
    // unlinked with dad[p] = NIL, so the tree keeps the newest copy of that string.
    dad[r] = dad[p];
    lson[r] = lson[p];
    rson[r] = rson[p];
    dad[lson[p]] = r;
    dad[rson[p]] = r;
    if (rson[dad[p]] == p)
        rson[dad[p]] = r;
    else
        lson[dad[p]] = r;
    dad[p] = NIL;
}

// Positions whose dad is NIL are not in a tree and are ignored; a node with two children is
// replaced by its in-order predecessor, the rightmost node of its left subtree, whose own left
// child is spliced into its old place.
void deleteNode(int p) {
    int q;
    if (dad[p] == NIL)
        return;
    if (rson[p] == NIL) {
        q = lson[p];
    } else if (lson[p] == NIL) {
        q = rson[p];
    } else {
        q = lson[p];
        if (rson[q] != NIL) {
            do {
                q = rson[q];
            } while (rson[q] != NIL);
            rson[dad[q]] = lson[q];
            dad[lson[q]] = dad[q];
            lson[q] = lson[p];
            dad[lson[p]] = q;
        }
        rson[q] = rson[p];
        dad[rson[p]] = q;
    }
    dad[q] = dad[p];
    if (rson[dad[p]] == p)
        rson[dad[p]] = q;
    else
        lson[dad[p]] = q;
    dad[p] = NIL;
}

} // namespace

// Returns the packed length plus the 12 header bytes, or -1 when length is zero, since then no
// byte reaches the lookahead.
std::int64_t referenceEncodeBlock(const unsigned char* source, unsigned char* destination, std::uint32_t length) {
    int i, c, len, r, s, lastMatchLength, codeBufPtr;
    // One flag byte plus eight items of at most two bytes each: 1 + 8 × 2 = 17.
    unsigned char codeBuf[17], mask;
    std::uint32_t packed = 0;
    std::uint32_t next = 0;

    for (i = N + 1; i <= N + 256; i++)
        rson[i] = NIL;
    for (i = 0; i < N; i++)
        dad[i] = NIL;

    destination[0] = 'Z';
    destination[1] = 'A';
    destination[2] = '-';
    destination[3] = '>';
    writeU32(destination + 4, length);
    unsigned char* out = destination + 12;

    codeBuf[0] = 0;
    codeBufPtr = mask = 1;
    s = 0;
    // The lookahead sits at the end of the ring with N - F spaces behind it; the decoder starts
    // with the same layout, so matches into the spaces decode correctly.
    r = N - F;
    for (i = s; i < r; i++)
        textBuf[i] = ' ';
    for (len = 0; len < F && next < length; len++)
        textBuf[r + len] = source[next++];
    if (len == 0)
        return -1;
    // Inserting the F strings that start in the space fill lets a run of spaces at the block's
    // start match against them.
    for (i = 1; i <= F; i++)
        insertNode(r - i);
    insertNode(r);
    do {
        // Near the end the lookahead holds fewer than F real bytes, so a tree match can run past
        // them and is cut back to len.
        if (matchLength > len)
            matchLength = len;
        // A match of two bytes or fewer costs as much as literals, so it is sent as one literal
        // with its flag bit set.
        if (matchLength <= THRESHOLD) {
            matchLength = 1;
            codeBuf[0] |= mask;
            codeBuf[codeBufPtr++] = textBuf[r];
        } else {
            // Low eight position bits, then the top four position bits over length - 3; position
            // 0x123 with length 5 gives 0x23, 0x12.
            codeBuf[codeBufPtr++] = static_cast<unsigned char>(matchPosition);
            codeBuf[codeBufPtr++] =
                static_cast<unsigned char>(((matchPosition >> 4) & 0xF0) | (matchLength - (THRESHOLD + 1)));
        }
        // mask is an unsigned char, so after the eighth item 0x80 << 1 truncates to 0 and the full
        // group is flushed.
        if ((mask <<= 1) == 0) {
            for (i = 0; i < codeBufPtr; i++)
                *out++ = codeBuf[i];
            packed += static_cast<std::uint32_t>(codeBufPtr);
            codeBuf[0] = 0;
            codeBufPtr = mask = 1;
        }
        lastMatchLength = matchLength;
        // Slides the window by the matched bytes: the oldest string at s leaves the trees before
        // its byte is overwritten, and the string now starting at r is inserted.
        for (i = 0; i < lastMatchLength && next < length; i++) {
            c = source[next++];
            deleteNode(s);
            textBuf[s] = static_cast<unsigned char>(c);
            if (s < F - 1)
                textBuf[s + N] = static_cast<unsigned char>(c);
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            insertNode(r);
        }
        // Once the source is exhausted the window keeps sliding without reading, shrinking len so
        // the loop ends when the lookahead is empty.
        while (i++ < lastMatchLength) {
            deleteNode(s);
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            if (--len)
                insertNode(r);
        }
    } while (len > 0);
    // A partial group leaves its unused flag bits zero; the decoder stops when the packed bytes
    // run out instead of reading those bits.
    if (codeBufPtr > 1) {
        for (i = 0; i < codeBufPtr; i++)
            *out++ = codeBuf[i];
        packed += static_cast<std::uint32_t>(codeBufPtr);
    }
    writeU32(destination + 8, packed);
    return std::int64_t{packed} + 12;
}

// Returns the number of bytes written, stopping when the packed length from the header is used up,
// even in the middle of an item.
std::size_t referenceDecodeBlock(const unsigned char* block, unsigned char* destination, std::size_t* tailRead) {
    int i, j, k, r, c;
    unsigned int flags;
    const unsigned char* in = block + 12;
    const unsigned char* end = in + readU32(block + 8);
    std::size_t produced = 0;

    for (i = 0; i < N - F; i++)
        textBuf[i] = ' ';
    r = N - F;
    flags = 0;
    if (tailRead != nullptr)
        *tailRead = SIZE_MAX;
    for (;;) {
        // The 0xFF00 marker above the eight flag bits moves down with each shift; bit 256 clears
        // after eight items, which fetches the next flag byte.
        if (((flags >>= 1) & 256) == 0) {
            if (in == end)
                break;
            c = *in++;
            flags = static_cast<unsigned int>(c) | 0xFF00;
        }
        if (flags & 1) {
            if (in == end)
                break;
            c = *in++;
            destination[produced++] = static_cast<unsigned char>(c);
            textBuf[r++] = static_cast<unsigned char>(c);
            r &= (N - 1);
        } else {
            if (in == end)
                break;
            i = *in++;
            if (in == end)
                break;
            j = *in++;
            // Rebuilds the 12-bit position and a copy of nibble + 3 bytes; 0x23, 0x12 gives
            // position 0x123 and k running 0 to 4, five bytes.
            i |= ((j & 0xF0) << 4);
            j = (j & 0x0F) + THRESHOLD;
            for (k = 0; k <= j; k++) {
                // Output byte x of the block lands at ring position N - F + x.
                const std::size_t at = static_cast<std::size_t>((i + k) & (N - 1));
                // The first time a copy reads a ring position at or after N - F that maps to an
                // output byte this block has not yet produced, records the output offset where
                // that match began; otherwise tailRead stays SIZE_MAX.
                if (tailRead != nullptr && *tailRead == SIZE_MAX && at >= N - F && at - (N - F) >= produced)
                    *tailRead = produced - static_cast<std::size_t>(k);
                c = textBuf[(i + k) & (N - 1)];
                destination[produced++] = static_cast<unsigned char>(c);
                textBuf[r++] = static_cast<unsigned char>(c);
                r &= (N - 1);
            }
        }
    }
    return produced;
}
