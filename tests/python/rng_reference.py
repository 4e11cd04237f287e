"""The training generator written from its definition, for tests that need
to know how rows are dealt: ChaCha with 12 rounds keyed by the PCG32 seed
expansion, read as 32-bit words, Lemire's bounded draws and the partial
Fisher-Yates shuffle over the whole list."""

M32, M64 = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 7)


class Rng:
    def __init__(self, seed):
        state, self.key = seed & M64, []
        for _ in range(8):
            state = (state * 6364136223846793005 + 11634580027462260723) & M64
            xorshifted = (((state >> 18) ^ state) >> 27) & M32
            rot = state >> 59
            self.key.append(((xorshifted >> rot) | (xorshifted << (32 - rot))) & M32)
        self.counter, self.buffer = 0, []

    def next_u32(self):
        if not self.buffer:
            inp = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + self.key + [
                self.counter & M32, self.counter >> 32, 0, 0]
            x = list(inp)
            for _ in range(6):
                for q in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                          (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                    _quarter(x, *q)
            self.buffer = [(a + b) & M32 for a, b in zip(x, inp)][::-1]
            self.counter += 1
        return self.buffer.pop()

    def below(self, s):
        """Uniform in [0, s) for s < 2^32 by multiply-and-reject."""
        m = self.next_u32() * s
        if (m & M32) < s:
            threshold = (2**32 - s) % s
            while (m & M32) < threshold:
                m = self.next_u32() * s
        return m >> 32

    def shuffle(self, items):
        for i in range(len(items)):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]
        return items


def dealt_parts(n_rows, parts, seed):
    """Part of every row: the rows shuffled by a generator of `seed`, the row
    at position p to part p mod parts."""
    order = list(range(n_rows))
    if n_rows >= 2:
        Rng(seed).shuffle(order)
    part = [0] * n_rows
    for p, row in enumerate(order):
        part[row] = p % parts
    return part
