#!/usr/bin/env python3
"""Makes testdata/mlkem/mlkem768.json with an ML-KEM-768 implementation that
is not ours: the Python `cryptography` package (version 48 or later).

    python3 testdata/mlkem/gen.py > testdata/mlkem/mlkem768.json

Seeds are derived from fixed labels, so the keys are the same on every run;
the library encapsulates with fresh randomness and has no way to take the
message m, so ciphertexts and shared keys change from run to run. Decapsulating
the library's ciphertext with our key from the same seed checks our
encryption too: decapsulation re-encrypts and compares.

Each key vector holds:
  seed        d || z, 64 bytes
  ek          the encapsulation key the library derives from the seed
  ct, ss      a ciphertext the library made for ek and its shared key
  bad_ct, rejected_ss
              ct with one bit flipped, and what the library's decapsulation
              returns for it (the implicit-rejection key)
Each entry of invalid_eks is an encapsulation key of the right length that the
library refuses (a coefficient of q or above).
"""
import hashlib
import json

import cryptography
from cryptography.hazmat.primitives.asymmetric import mlkem

Q = 3329


def seed(label: str) -> bytes:
    return hashlib.shake_256(b"vrx mlkem768 vector " + label.encode()).digest(64)


def set_coefficient(ek: bytes, index: int, value: int) -> bytes:
    """Overwrites one twelve-bit coefficient of the packed vector t."""
    b = bytearray(ek)
    at = index // 2 * 3
    a = b[at] | (b[at + 1] & 0x0F) << 8
    c = b[at + 1] >> 4 | b[at + 2] << 4
    if index % 2 == 0:
        a = value
    else:
        c = value
    b[at] = a & 0xFF
    b[at + 1] = a >> 8 | (c & 0x0F) << 4
    b[at + 2] = c >> 4
    return bytes(b)


def needs_long_stream(s: bytes) -> bool:
    """True when some matrix entry of the key from seed s takes more than the
    first three SHAKE128 blocks (504 bytes) of its stream to sample."""
    rho = hashlib.sha3_512(s[:32] + bytes([3])).digest()[:32]
    for i in range(3):
        for j in range(3):
            stream = hashlib.shake_128(rho + bytes([j, i])).digest(504)
            got = 0
            for p in range(0, 504, 3):
                d1 = stream[p] | (stream[p + 1] & 0x0F) << 8
                d2 = stream[p + 1] >> 4 | stream[p + 2] << 4
                got += (d1 < Q) + (d2 < Q)
            if got < 256:
                return True
    return False


def key_vector(label: str, s: bytes, flip_bit: int) -> dict:
    dk = mlkem.MLKEM768PrivateKey.from_seed_bytes(s)
    pub = dk.public_key()
    ek = pub.public_bytes_raw()
    ss, ct = pub.encapsulate()
    assert dk.decapsulate(ct) == ss
    bad = bytearray(ct)
    bad[flip_bit // 8] ^= 1 << (flip_bit % 8)
    rejected = dk.decapsulate(bytes(bad))
    assert rejected != ss
    return {
        "label": label,
        "seed": s.hex(),
        "ek": ek.hex(),
        "ct": ct.hex(),
        "ss": ss.hex(),
        "bad_ct": bytes(bad).hex(),
        "rejected_ss": rejected.hex(),
    }


def main() -> None:
    # The flipped bit lands at either end of u (the first 960 bytes) and of v.
    flips = [0, 4000, 7679, 7680, 8000, 1088 * 8 - 1]
    keys = [key_vector(str(i), seed(str(i)), bit) for i, bit in enumerate(flips)]
    # All-zero and all-ones seeds as edge cases of the seed expansion.
    keys.append(key_vector("zero seed", bytes(64), 7))
    keys.append(key_vector("ones seed", b"\xff" * 64, 7))
    # A key whose matrix needs a longer SHAKE128 stream than usual.
    label = next(f"long stream {i}" for i in range(10000) if needs_long_stream(seed(f"long stream {i}")))
    keys.append(key_vector(label, seed(label), 100))

    base = bytes.fromhex(keys[0]["ek"])
    invalid = []
    for index, value in ((0, Q), (1, 4095), (767, Q + 1), (3 * 256 - 1, 4095)):
        bad = set_coefficient(base, index, value)
        try:
            mlkem.MLKEM768PublicKey.from_public_bytes(bad)
        except ValueError:
            invalid.append({"coefficient": index, "value": value, "ek": bad.hex()})
        else:
            raise SystemExit(f"library accepted coefficient {index} = {value}")
    # The same edit with a value below q must be accepted, or the packing above is wrong.
    mlkem.MLKEM768PublicKey.from_public_bytes(set_coefficient(base, 767, Q - 1))

    json.dump(
        {
            "generator": f"testdata/mlkem/gen.py, Python cryptography {cryptography.__version__}",
            "keys": keys,
            "invalid_eks": invalid,
        },
        fp=__import__("sys").stdout,
        indent=1,
    )
    print()


if __name__ == "__main__":
    main()
