"""Tests of the Python package against the C library and on its own."""

import array
import hashlib
import mmap
import pickle
import threading

import pytest

import kelvaris
from kelvaris import InvalidSignature, PrivateKey, PublicKey


def stream(label: bytes, size: int) -> bytes:
    """`size` reproducible pseudo-random bytes named by `label`."""
    return hashlib.shake_256(label).digest(size)


SEED = stream(b"seed", 48)
RANDOMNESS = stream(b"randomness", 16)


@pytest.fixture(scope="module")
def key() -> PrivateKey:
    return PrivateKey.from_seed(SEED)


@pytest.fixture(scope="module")
def signed(key):
    message = b"a message signed once for the tests that tamper with it"
    return message, key.sign(message, randomness=RANDOMNESS)


# --- the same bytes as the C interface ------------------------------------

def test_sizes_are_the_c_interface_sizes(clib):
    assert kelvaris.PUBLIC_KEY_SIZE == clib.public_key_size == 32
    assert kelvaris.PRIVATE_KEY_SIZE == clib.secret_key_size == 64
    assert kelvaris.SIGNATURE_SIZE == clib.signature_size == 17088
    assert kelvaris.SEED_SIZE == clib.seed_size == 48
    assert kelvaris.RANDOMNESS_SIZE == 16


KNOWN_ANSWER_CASES = [
    # (seed, message, randomness)
    (bytes(48), b"", bytes(16)),
    (bytes(range(48)), b"\x00", bytes(range(16))),
    (b"\xff" * 48, bytes(range(33)), b"\xa5" * 16),
    (stream(b"case 4 seed", 48), stream(b"case 4 message", 3000), stream(b"case 4 rand", 16)),
]


@pytest.mark.parametrize("seed,message,randomness", KNOWN_ANSWER_CASES)
def test_keys_and_signatures_match_the_c_interface(clib, seed, message, randomness):
    c_pk, c_sk = clib.seed_keypair(seed)
    key = PrivateKey.from_seed(seed)
    assert key.to_bytes() == c_sk
    assert key.public_key().to_bytes() == c_pk

    signature = key.sign(message, randomness=randomness)
    assert signature == clib.sign(message, c_sk, randomness)
    # Each side accepts what the other made.
    assert clib.verify(signature, message, c_pk)
    assert clib.open(signature + message, c_pk) == message
    key.public_key().verify(clib.sign(message, c_sk, randomness), message)


# --- round trips -----------------------------------------------------------

def test_key_bytes_round_trip():
    key = PrivateKey.generate()
    again = PrivateKey.from_bytes(key.to_bytes())
    assert again == key
    assert again.to_bytes() == key.to_bytes()
    pk = PublicKey.from_bytes(key.public_key().to_bytes())
    assert pk == key.public_key() == again.public_key()
    assert hash(pk) == hash(key.public_key())
    assert key.to_bytes()[32:] == pk.to_bytes()


def test_generated_key_signs_and_verifies():
    key = PrivateKey.generate()
    signature = key.sign(b"hello")
    assert isinstance(signature, bytes) and len(signature) == kelvaris.SIGNATURE_SIZE
    assert key.public_key().verify(signature, b"hello") is None


def test_generate_and_default_sign_use_fresh_randomness():
    assert PrivateKey.generate() != PrivateKey.generate()
    key = PrivateKey.generate()
    first, second = key.sign(b"same message"), key.sign(b"same message")
    assert first != second
    key.public_key().verify(first, b"same message")
    key.public_key().verify(second, b"same message")


def test_given_randomness_makes_signing_reproducible(key):
    a = key.sign(b"m", randomness=RANDOMNESS)
    assert key.sign(b"m", randomness=RANDOMNESS) == a
    assert key.sign(b"m", randomness=bytes(16)) != a


def test_from_seed_is_reproducible():
    assert PrivateKey.from_seed(SEED) == PrivateKey.from_seed(bytearray(SEED))
    assert PrivateKey.from_seed(SEED) != PrivateKey.from_seed(stream(b"other", 48))


# --- tampering ---------------------------------------------------------------

# Bytes of the signature: the randomizer, a FORS entry, the first and the
# last hypertree layer, the last byte.
@pytest.mark.parametrize("position", [0, 15, 16, 2000, 3711, 3712, 10000, 16480, 17087])
def test_flipped_bit_in_signature_is_refused(key, signed, position):
    message, signature = signed
    bad = bytearray(signature)
    bad[position] ^= 0x01
    with pytest.raises(InvalidSignature):
        key.public_key().verify(bad, message)


@pytest.mark.parametrize("position", [0, 10, -1])
def test_flipped_bit_in_message_is_refused(key, signed, position):
    message, signature = signed
    bad = bytearray(message)
    bad[position] ^= 0x80
    with pytest.raises(InvalidSignature):
        key.public_key().verify(signature, bad)


def test_appended_or_dropped_message_byte_is_refused(key, signed):
    message, signature = signed
    for bad in (message + b"\x00", message[:-1], b""):
        with pytest.raises(InvalidSignature):
            key.public_key().verify(signature, bad)


@pytest.mark.parametrize("position", [0, 15, 16, 31])  # public seed, root
def test_flipped_bit_in_public_key_is_refused(key, signed, position):
    message, signature = signed
    bad = bytearray(key.public_key().to_bytes())
    bad[position] ^= 0x10
    with pytest.raises(InvalidSignature):
        PublicKey.from_bytes(bad).verify(signature, message)


# The secret seed, the public seed and the root must agree; the message PRF
# key (bytes 16-31) only randomizes and cannot be checked.
@pytest.mark.parametrize("position", [0, 15, 32, 47, 48, 63])
def test_damaged_private_key_is_refused(key, position):
    bad = bytearray(key.to_bytes())
    bad[position] ^= 0x04
    with pytest.raises(ValueError, match="not a valid private key"):
        PrivateKey.from_bytes(bad)


def test_signature_under_another_key_is_refused(signed):
    message, signature = signed
    with pytest.raises(InvalidSignature):
        PrivateKey.from_seed(stream(b"other", 48)).public_key().verify(signature, message)


@pytest.mark.parametrize("length", [0, 1, 17087, 17089, 2 * 17088])
def test_signature_of_wrong_length_is_invalid(key, signed, length):
    message, signature = signed
    candidate = (signature * 2)[:length]
    with pytest.raises(InvalidSignature, match="17088 bytes"):
        key.public_key().verify(candidate, message)


# --- wrong lengths and types -----------------------------------------------

WRONG_LENGTHS = [
    # (what, call, expected length, given lengths)
    ("seed", PrivateKey.from_seed, 48, [0, 16, 47, 49, 64]),
    ("a private key", PrivateKey.from_bytes, 64, [0, 32, 48, 63, 65]),
    ("a public key", PublicKey.from_bytes, 32, [0, 16, 31, 33, 64]),
    ("randomness", lambda r: PrivateKey.from_seed(SEED).sign(b"m", randomness=r), 16,
     [0, 15, 17, 32]),
]


@pytest.mark.parametrize("what,call,expected,lengths", WRONG_LENGTHS,
                         ids=[case[0] for case in WRONG_LENGTHS])
def test_wrong_lengths_raise_value_error(what, call, expected, lengths):
    for length in lengths:
        with pytest.raises(ValueError) as info:
            call(bytes(length))
        message = f"{what} must be {expected} bytes long, not {length}"
        if what == "a private key" and length == 48:
            message += (" (48 bytes is the size of a seed: PrivateKey.from_seed(seed) makes the "
                        "key of a seed)")
        assert str(info.value) == message


NOT_BYTES = ["a string", 48, 3.0, None, [0] * 48, object()]


def calls_taking_bytes(key, signed):
    message, signature = signed
    pk = key.public_key()
    return [
        ("seed", PrivateKey.from_seed),
        ("a private key", PrivateKey.from_bytes),
        ("a public key", PublicKey.from_bytes),
        ("data", lambda x: key.sign(x)),
        ("randomness", lambda x: key.sign(b"m", randomness=x)),
        ("signature", lambda x: pk.verify(x, message)),
        ("data", lambda x: pk.verify(signature, x)),
    ]


def test_wrong_types_raise_type_error(key, signed):
    for what, call in calls_taking_bytes(key, signed):
        for value in NOT_BYTES:
            if value is None and what == "randomness":
                continue  # None asks for fresh randomness
            with pytest.raises(TypeError) as info:
                call(value)
            assert str(info.value).startswith(f"{what} must be a bytes-like object")
            assert f"not '{type(value).__name__}'" in str(info.value)


def test_non_contiguous_buffer_raises_buffer_error(key, signed):
    # BufferError, as Python's own readers of buffers (and pyca) raise.
    strided = memoryview(bytes(200))[::2]
    for what, call in calls_taking_bytes(key, signed):
        with pytest.raises(BufferError, match=f"^{what} must be a contiguous bytes-like object"):
            call(strided)


def test_keys_are_made_only_by_their_factories():
    with pytest.raises(TypeError, match="from_seed"):
        PrivateKey()
    with pytest.raises(TypeError, match="from_bytes"):
        PublicKey()


def test_randomness_is_keyword_only(key):
    with pytest.raises(TypeError):
        key.sign(b"m", RANDOMNESS)


# --- bytes-like inputs -------------------------------------------------------

def buffer_forms(data: bytes):
    """`data` as each kind of bytes-like object; the slices start inside a
    larger buffer, so a lost offset would show."""
    padded = b"\x99" * 7 + data + b"\x66" * 5
    return [
        ("bytearray", bytearray(data)),
        ("memoryview", memoryview(data)),
        ("memoryview slice", memoryview(padded)[7:7 + len(data)]),
        ("memoryview of bytearray slice", memoryview(bytearray(padded))[7:7 + len(data)]),
        ("array", array.array("I", data) if len(data) % 4 == 0 else array.array("B", data)),
    ]


def test_every_bytes_like_form_gives_the_same_answers(key):
    message = stream(b"buffer forms message", 1001)
    expected = key.sign(message, randomness=RANDOMNESS)
    pk_bytes = key.public_key().to_bytes()
    for name, seed in buffer_forms(SEED):
        assert PrivateKey.from_seed(seed) == key, name
    for name, sk in buffer_forms(key.to_bytes()):
        assert PrivateKey.from_bytes(sk) == key, name
    for name, pk in buffer_forms(pk_bytes):
        assert PublicKey.from_bytes(pk) == key.public_key(), name
    for name, rnd in buffer_forms(RANDOMNESS):
        assert key.sign(message, randomness=rnd) == expected, name
    for name, data in buffer_forms(message):
        assert key.sign(data, randomness=RANDOMNESS) == expected, name
        key.public_key().verify(expected, data)
    for name, sig in buffer_forms(expected):
        key.public_key().verify(sig, message)


def test_mmap_inputs(key, tmp_path):
    message = stream(b"mapped message", 50000)
    path = tmp_path / "message"
    path.write_bytes(message)
    signature = key.sign(message, randomness=RANDOMNESS)
    (tmp_path / "signature").write_bytes(signature)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert key.sign(m, randomness=RANDOMNESS) == signature
        key.public_key().verify(signature, m)
    with open(tmp_path / "signature", "rb") as f, \
            mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        key.public_key().verify(m, message)
    # A writable anonymous map, changed after signing.
    with mmap.mmap(-1, len(message)) as m:
        m[:] = message
        key.public_key().verify(signature, m)
        m[len(message) // 2] ^= 1
        with pytest.raises(InvalidSignature):
            key.public_key().verify(signature, m)


def test_empty_message(clib, key):
    c_sk = key.to_bytes()
    for empty in (b"", bytearray(), memoryview(b"abc")[1:1]):
        signature = key.sign(empty, randomness=RANDOMNESS)
        assert signature == clib.sign(b"", c_sk, RANDOMNESS)
        key.public_key().verify(signature, empty)


def peak_rss_reset() -> bool:
    """Resets the process's peak resident size, where Linux allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/self/status")


def test_large_message_is_signed_in_place(clib, key):
    size = 100 * 1024 * 1024
    with mmap.mmap(-1, size) as message:
        block = stream(b"large message block", 1 << 20)
        for offset in range(0, size, len(block)):
            message[offset:offset + len(block)] = block
        message[-1] = 0x42

        # Signing must not copy the message: the peak resident size may not
        # grow by anything near its size.
        measured = peak_rss_reset()
        before = rss_kib("VmRSS")
        signature = key.sign(message, randomness=RANDOMNESS)
        if measured:
            assert rss_kib("VmHWM") - before < 16 * 1024, "signing copied the message"

        key.public_key().verify(signature, message)
        as_bytes = message[:]
        assert signature == clib.sign(as_bytes, key.to_bytes(), RANDOMNESS)
        del as_bytes
        message[size // 2] ^= 0x01
        with pytest.raises(InvalidSignature):
            key.public_key().verify(signature, message)


# --- threads ---------------------------------------------------------------

def test_threads_signing_and_verifying_at_once_get_correct_results():
    # Each thread has its own key, so the results would mix if the core's
    # per-key state were shared between concurrent calls.
    jobs = []
    for t in range(4):
        k = PrivateKey.from_seed(stream(b"thread key %d" % t, 48))
        cases = [(stream(b"thread %d message %d" % (t, i), 100 + i),
                  stream(b"thread %d rand %d" % (t, i), 16)) for i in range(4)]
        expected = [k.sign(m, randomness=r) for m, r in cases]
        jobs.append((k, cases, expected))

    start = threading.Barrier(len(jobs))
    failures = []

    def work(k, cases, expected):
        start.wait()
        for round_ in range(3):
            for (m, r), want in zip(cases, expected):
                got = k.sign(m, randomness=r)
                if got != want:
                    failures.append(f"{k!r} round {round_}: wrong signature")
                try:
                    k.public_key().verify(want, m)
                except InvalidSignature:
                    failures.append(f"{k!r} round {round_}: good signature refused")
                try:
                    k.public_key().verify(want, m + b"!")
                    failures.append(f"{k!r} round {round_}: bad signature accepted")
                except InvalidSignature:
                    pass

    threads = [threading.Thread(target=work, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- the objects -----------------------------------------------------------

def test_repr_of_private_key_shows_no_secret(key):
    text = repr(key)
    secret = key.to_bytes()[:48]
    assert key.public_key().to_bytes().hex() in text
    for part in (secret[:16], secret[16:32]):
        assert part.hex() not in text
    assert repr(key.public_key()) == f"<kelvaris.PublicKey {key.public_key().to_bytes().hex()}>"


def test_equality_and_hashing(key):
    other = PrivateKey.from_seed(stream(b"other", 48))
    assert key == PrivateKey.from_bytes(key.to_bytes())
    assert key != other
    assert key != key.to_bytes() and key.public_key() != key.public_key().to_bytes()
    assert key != key.public_key()
    keys = {key.public_key(), PublicKey.from_bytes(key.public_key().to_bytes()),
            other.public_key()}
    assert len(keys) == 2
    assert len({key, PrivateKey.from_seed(SEED), other}) == 2


def test_private_key_is_not_pickled(key):
    with pytest.raises(TypeError):
        pickle.dumps(key)


def test_package_metadata():
    assert PrivateKey.__module__ == PublicKey.__module__ == "kelvaris"
    assert InvalidSignature.__module__ == "kelvaris"
    assert issubclass(InvalidSignature, Exception)
    assert kelvaris.ALGORITHM == "KELVARIS"


# --- batch verification -----------------------------------------------------


def test_verify_batch_answers_as_verify_one_by_one(key, signed):
    message, signature = signed
    other = PrivateKey.from_seed(stream(b"another seed", 48))
    flipped = bytearray(signature)
    flipped[9000] ^= 4
    empty_signature = other.sign(b"", randomness=RANDOMNESS)
    items = [
        (key.public_key(), signature, message),
        (key.public_key(), bytes(flipped), message),
        (other.public_key(), signature, message),
        (key.public_key(), signature[:-1], message),
        (key.public_key(), b"", message),
        (key.public_key(), signature, message + b"!"),
        (other.public_key(), empty_signature, b""),
        (other.public_key(), memoryview(empty_signature), bytearray()),
        (key.public_key(), signature, memoryview(message)),
    ] * 3

    def one(pk, sig, data):
        try:
            pk.verify(sig, data)
            return True
        except InvalidSignature:
            return False

    expected = [one(*item) for item in items]
    assert expected.count(True) >= 9 and expected.count(False) >= 9
    assert kelvaris.verify_batch(items) == expected
    assert kelvaris.verify_batch(iter(items)) == expected
    assert kelvaris.verify_batch(item for item in items) == expected
    assert kelvaris.verify_batch([]) == []


@pytest.mark.parametrize(
    "item",
    [
        "not a tuple",
        (b"key", b"sig", b"data"),
        (None, b"sig", b"data"),
        ("pk", "sig"),
    ],
)
def test_verify_batch_rejects_malformed_items(key, signed, item):
    message, signature = signed
    good = (key.public_key(), signature, message)
    with pytest.raises(TypeError):
        kelvaris.verify_batch([good, item])


def test_verify_batch_reads_buffers_by_type(key, signed):
    message, signature = signed
    with pytest.raises(TypeError):
        kelvaris.verify_batch([(key.public_key(), signature, "text is not bytes")])
    with pytest.raises(BufferError):
        kelvaris.verify_batch([(key.public_key(), memoryview(signature)[::2], message)])
    with pytest.raises(TypeError, match="^items must be an iterable of"):
        kelvaris.verify_batch(5)
