"""Tests of kelvaris.bulk, the partition-at-a-time signing and verification
that distributed jobs call (the cluster itself: dask_cluster_test.py)."""

import hashlib
import mmap
import random
import subprocess
import sys

import pytest

import kelvaris
import kelvaris.bulk as bulk
from kelvaris import SIGNATURE_SIZE, InvalidSignature, PrivateKey


def stream(label: bytes, size: int) -> bytes:
    return hashlib.shake_256(label).digest(size)


KEYS = [PrivateKey.from_seed(stream(b"bulk key %d" % i, 48)) for i in range(3)]
PUBLIC = [k.public_key() for k in KEYS]


def one_by_one(pk, signature, message) -> int:
    try:
        pk.verify(signature, message)
        return 1
    except InvalidSignature:
        return 0


@pytest.fixture(scope="module")
def cases():
    """Records (message, signature, key index) of every kind a partition may
    hold, each with its answer from PublicKey.verify alone. Key index None
    stands for a key id the keyring does not know."""
    signed = []
    for i, message in enumerate([b"", b"one", stream(b"long", 3000), b"\x00" * 33]):
        k = i % len(KEYS)
        signed.append((message, KEYS[k].sign(message, randomness=stream(b"r%d" % i, 16)), k))
    records = list(signed)
    m, s, k = signed[2]
    flipped = bytearray(s)
    flipped[12345] ^= 0x10
    records += [
        (m, bytes(flipped), k),                  # one bit of the signature
        (m, s, (k + 1) % len(KEYS)),             # another key
        (m + b"!", s, k),                        # another message
        (m, s[:-1], k),                          # one byte short
        (m, s + b"\x00", k),                     # one byte long
        (m, b"", k),                             # no signature
        (signed[1][0], signed[0][1], signed[0][2]),  # a valid signature of another message
    ]
    answers = [one_by_one(PUBLIC[k], s, m) for m, s, k in records]
    records.append((m, s, None))                 # a key nobody knows
    answers.append(0)
    # Shuffled and repeated past the eight signatures a batch verifies side by
    # side, so an answer given to the wrong record shows.
    order = list(range(len(records))) * 3
    random.Random(25).shuffle(order)
    records = [records[i] for i in order]
    answers = bytes(answers[i] for i in order)
    assert answers.count(1) >= 12 and answers.count(0) >= 12
    return records, answers


def test_every_form_of_a_partition_gets_the_answers_of_verify_alone(cases, tmp_path):
    numpy = pytest.importorskip("numpy", reason="numpy (python3-numpy) is not installed")
    records, answers = cases
    messages = [r[0] for r in records]
    signatures = [r[1] for r in records]
    ids = [("key", r[2]) for r in records]
    ring_objects = {("key", i): pk for i, pk in enumerate(PUBLIC)}
    ring_bytes = {("key", i): pk.to_bytes() for i, pk in enumerate(PUBLIC)}
    assert bulk.verify(messages, signatures, ids, keyring=ring_objects) == answers
    assert bulk.verify(messages, signatures, ids, keyring=ring_bytes) == answers
    assert bulk.verify_records(zip(messages, signatures, ids), ring_bytes) == answers
    assert bulk.verify(messages, signatures, ids, keyring=ring_objects, threads=0) == answers

    # Keys given with each record: objects, raw bytes, one block. A record
    # whose key bytes are not 32 long is invalid like an unknown key id.
    known = [i for i, r in enumerate(records) if r[2] is not None]
    sub = bytes(answers[i] for i in known)
    m = [messages[i] for i in known]
    s = [signatures[i] for i in known]
    objects = [PUBLIC[records[i][2]] for i in known]
    raw = [pk.to_bytes() for pk in objects]
    assert bulk.verify(m, s, objects) == sub
    assert bulk.verify(m, s, raw) == sub
    assert bulk.verify(m, s, [memoryview(k) for k in raw]) == sub
    assert bulk.verify(m, s, b"".join(raw)) == sub
    assert bulk.verify(m, s, numpy.frombuffer(b"".join(raw), numpy.uint8).reshape(-1, 32)) == sub
    assert bulk.verify_records(zip(m, s, objects, range(len(m)))) == sub  # extra fields
    short = list(raw)
    short[0] = raw[0][:31]
    assert bulk.verify(m, s, short) == b"\x00" + sub[1:]

    # Signatures as one block: every signature the right length, so only the
    # records with whole signatures.
    whole = [i for i, r in enumerate(records) if len(r[1]) == SIGNATURE_SIZE and r[2] is not None]
    m = [messages[i] for i in whole]
    k = [PUBLIC[records[i][2]] for i in whole]
    block = b"".join(signatures[i] for i in whole)
    sub = bytes(answers[i] for i in whole)
    assert 0 in sub and 1 in sub
    assert bulk.verify(m, block, k) == sub
    rows = numpy.frombuffer(block, numpy.uint8).reshape(-1, SIGNATURE_SIZE)
    assert bulk.verify(m, rows, k) == sub
    assert bulk.verify(m, numpy.array([block[i:i + SIGNATURE_SIZE] for i in
                                       range(0, len(block), SIGNATURE_SIZE)]), k) == sub
    assert bulk.verify([bytearray(x) for x in m], memoryview(block), k) == sub
    assert bulk.verify(numpy.array(m, dtype=object), numpy.array(
        [block[i:i + SIGNATURE_SIZE] for i in range(0, len(block), SIGNATURE_SIZE)],
        dtype=object), k) == sub

    # A block straight from a file, memory-mapped.
    path = tmp_path / "signatures"
    path.write_bytes(block)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert bulk.verify(m, mapped, k) == sub

    # One key for the whole partition.
    mine = [i for i, r in enumerate(records) if r[2] == 1]
    m = [messages[i] for i in mine]
    s = [signatures[i] for i in mine]
    sub = bytes(one_by_one(PUBLIC[1], signatures[i], messages[i]) for i in mine)
    assert bulk.verify(m, s, PUBLIC[1]) == sub
    assert bulk.verify(m, s, PUBLIC[1].to_bytes()) == sub
    assert bulk.verify([], [], PUBLIC[1]) == b"" and bulk.verify_records([]) == b""


def test_failed_lists_the_positions_of_the_zeros(cases):
    records, answers = cases
    result = bulk.verify_records(records, dict(enumerate(PUBLIC)))
    assert result == answers
    assert bulk.failed(result) == [i for i, ok in enumerate(answers) if ok == 0]
    assert bulk.failed(b"") == [] and bulk.failed(b"\x01\x01") == [] and \
        bulk.failed(b"\x00\x01\x00") == [0, 2]


def test_frame_answers_follow_the_frame_index(cases):
    pandas = pytest.importorskip("pandas", reason="pandas (python3-pandas) is not installed")
    records, answers = cases
    # Labels that are not positions: answers must follow the rows, not labels.
    labels = list(range(len(records)))[::-1]
    frame = pandas.DataFrame({"message": [r[0] for r in records],
                              "signature": [r[1] for r in records],
                              "key_id": [r[2] for r in records]}, index=labels)
    valid = bulk.verify_frame(frame.iloc[5:], dict(enumerate(PUBLIC)))
    assert valid.name == "valid" and valid.dtype == bool
    assert list(valid.index) == labels[5:]
    assert valid.tolist() == [ok == 1 for ok in answers[5:]]
    keys = frame[frame.key_id.notna()].copy()
    keys["pk"] = [PUBLIC[int(k)] for k in keys.key_id]
    expected = [ok == 1 for ok, r in zip(answers, records) if r[2] is not None]
    assert bulk.verify_frame(keys, key="pk").tolist() == expected


@pytest.mark.parametrize("call, error, words", [
    (lambda m, s: bulk.verify(m, s[:-1], PUBLIC[0]), ValueError, "signatures for"),
    (lambda m, s: bulk.verify(m, s, [PUBLIC[0]]), ValueError, "keys for"),
    (lambda m, s: bulk.verify(m, s, [0], keyring={}), ValueError, "key ids for"),
    (lambda m, s: bulk.verify(m, b"".join(s)[:-1], PUBLIC[0]), ValueError, "block of"),
    (lambda m, s: bulk.verify(m, b"".join(s) + b"x", PUBLIC[0]), ValueError, "block of"),
    (lambda m, s: bulk.verify(m, s, PUBLIC[0].to_bytes()[:31]), ValueError, "32 bytes"),
    (lambda m, s: bulk.verify(m, s, b"\x00" * 33), ValueError, "block of"),
    (lambda m, s: bulk.verify(m, s, [0, 0], keyring={0: b"short"}), ValueError, "32 bytes"),
    (lambda m, s: bulk.verify(m, s, [0, 0], keyring={0: "text"}), TypeError, "keyring entry 0"),
    (lambda m, s: bulk.verify(m, s, "a key"), TypeError, "keys must be"),
    (lambda m, s: bulk.verify(m, s, 7), TypeError, "keys must be"),
    (lambda m, s: bulk.verify(m, s, [PUBLIC[0], 12]), TypeError, "record 1: a key"),
    (lambda m, s: bulk.verify([m[0], "text"], s, PUBLIC[0]), TypeError, "record 1: its message"),
    (lambda m, s: bulk.verify(m, [s[0], None], PUBLIC[0]), TypeError, "record 1: its signature"),
    (lambda m, s: bulk.verify_records([(m[0], s[0], PUBLIC[0]), (m[1], s[1])]), TypeError,
     "record 1: a record"),
    (lambda m, s: bulk.verify_records(["not a record"]), TypeError, "record 0: a record"),
    (lambda m, s: bulk.verify(m, memoryview(b"".join(s) * 2)[::2], PUBLIC[0]), ValueError,
     "contiguous"),
    (lambda m, s: bulk.verify(m, s, PUBLIC[0], threads=-1), ValueError, "threads"),
    (lambda m, s: bulk.verify(m, s, PUBLIC[0], threads=True), TypeError, "threads"),
    (lambda m, s: bulk.verify(m, s, PUBLIC[0], threads=2.0), TypeError, "threads"),
    (lambda m, s: bulk.verify(m, [s[0], memoryview(s[1] * 2)[::2]], PUBLIC[0]), TypeError,
     "record 1: its signature must be a contiguous"),
    (lambda m, s: bulk.verify([m[0], memoryview(b"bxbx")[::2]], s, PUBLIC[0]), TypeError,
     "record 1: its message must be a contiguous"),
])
def test_malformed_partitions_raise_and_verify_nothing(call, error, words):
    messages = [b"a", b"b"]
    signatures = KEYS[0].sign(b"a"), KEYS[0].sign(b"b")
    with pytest.raises(error, match=words):
        call(messages, list(signatures))


def test_strided_numpy_records_raise_type_error_naming_the_record():
    numpy = pytest.importorskip("numpy")
    signatures = [KEYS[0].sign(b"a"), KEYS[0].sign(b"b")]
    rows = numpy.frombuffer(b"".join(signatures), dtype=numpy.uint8).reshape(2, -1)
    columns = numpy.asfortranarray(rows)  # each row strided
    assert bulk.verify([b"a", b"b"], [rows[0], rows[1]], PUBLIC[0]) == b"\x01\x01"
    with pytest.raises(TypeError, match="record 0: its signature must be a contiguous"):
        bulk.verify([b"a", b"b"], [columns[0], columns[1]], PUBLIC[0])
    message = numpy.frombuffer(b"abcd", dtype=numpy.uint8)[::2]
    with pytest.raises(TypeError, match="record 1: its message must be a contiguous"):
        bulk.verify([b"a", message], signatures, PUBLIC[0])
    # One call outside bulk: BufferError, as for a strided memoryview.
    with pytest.raises(BufferError, match="not contiguous"):
        PUBLIC[0].verify(columns[0], b"a")


def test_sign_threads_must_be_a_whole_number():
    for bad in (True, 1.0, "2"):
        with pytest.raises(TypeError, match="threads"):
            bulk.sign([b"a"], KEYS[0], threads=bad)


def test_sign_makes_signatures_in_order_on_any_number_of_threads():
    messages = [b"m%d" % i for i in range(7)] + [b""]
    for threads in (1, 3, 0, 100):
        signatures = bulk.sign(messages, KEYS[0], threads=threads)
        assert len(signatures) == len(messages)
        assert bulk.verify(messages, signatures, PUBLIC[0]) == b"\x01" * len(messages)
        # Each is the signature of its own message and no other.
        assert bulk.verify(messages[1:] + messages[:1], signatures, PUBLIC[0]) == \
            b"\x00" * len(messages)
    keys = [KEYS[i % 3] for i in range(len(messages))]
    signatures = bulk.sign(messages, keys, threads=2)
    assert bulk.verify(messages, signatures, [k.public_key() for k in keys]) == \
        b"\x01" * len(messages)
    assert bulk.verify(messages, signatures, PUBLIC[0]) == bytes(
        1 if i % 3 == 0 else 0 for i in range(len(messages)))
    assert bulk.sign([], KEYS[0], threads=4) == []
    assert bulk.sign((m for m in [b"x"]), KEYS[1])[0] != bulk.sign([b"x"], KEYS[1])[0]


@pytest.mark.parametrize("key, error, words", [
    (KEYS[0].to_bytes(), TypeError, "raw private key bytes are not taken"),
    (bytearray(64), TypeError, "raw private key bytes are not taken"),
    ("a pem file", TypeError, "raw private key bytes are not taken"),
    ([KEYS[0]], ValueError, "private keys for 2 messages"),
    ([KEYS[0], PUBLIC[0]], TypeError, "record 1: a private key"),
])
def test_sign_takes_private_keys_only_as_objects(key, error, words):
    with pytest.raises(error, match=words):
        bulk.sign([b"a", b"b"], key)


def test_sign_rejects_a_negative_thread_count():
    with pytest.raises(ValueError, match="threads"):
        bulk.sign([b"a"], KEYS[0], threads=-1)


def test_the_module_imports_no_dask_pandas_or_numpy():
    code = ("import sys, kelvaris.bulk\n"
            "print(sorted(m for m in ('dask', 'distributed', 'pandas', 'numpy') "
            "if m in sys.modules))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "[]"


def test_a_partition_is_one_verify_batch_call_per_thread(monkeypatch, cases):
    """The bulk path hands the whole partition to verify_batch in one call
    (the GIL is released once for it), or in one slice per thread."""
    records, answers = cases
    ring = dict(enumerate(PUBLIC))
    known = sum(1 for r in records if r[2] is not None)
    calls = []
    real = bulk.verify_batch

    def counting(items):
        items = list(items)
        calls.append(len(items))
        return real(items)

    monkeypatch.setattr(bulk, "verify_batch", counting)
    assert bulk.verify_records(records, ring) == answers
    assert calls == [known]
    calls.clear()
    assert bulk.verify_records(records, ring, threads=3) == answers
    assert sorted(calls) == sorted([known // 3, (known + 1) // 3, (known + 2) // 3])
    calls.clear()
    assert bulk.verify_records(records[:15], ring, threads=4) == answers[:15]
    assert len(calls) == 1  # fewer than 16 records: one call of at least 8
    assert kelvaris.verify_batch is real
