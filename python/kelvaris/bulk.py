"""Signing and verifying many records at once: partitions of a Dask bag or
dataframe, of a Spark RDD (mapPartitions), of Ray tasks, or plain lists.

    import kelvaris.bulk as bulk

    ok = bulk.verify(messages, signatures, public_key)          # one key for all
    ok = bulk.verify(messages, signatures, keys)                # a key per record
    ok = bulk.verify(messages, signatures, key_ids, keyring=ring)
    ok = bulk.verify_records([(message, signature, key_id), ...], ring)
    bad = bulk.failed(ok)                                       # [3, 17, ...]
    signatures = bulk.sign(messages, private_key, threads=4)

Every verifier returns one byte per record, in the records' order: 1 where
the signature is a valid signature of the message under the record's key,
0 otherwise. `ok.count(0)` counts the failures, `bulk.failed(ok)` lists their
positions, `numpy.frombuffer(ok, dtype=bool)` is a mask without a copy; the
result of 20,000 records is 20,000 bytes, against 340 MB of signatures.

What a record holds:
- a message: any contiguous bytes-like object (bytes, bytearray, memoryview,
  a row of a numpy array), read in place;
- a signature: the same; or all of a partition's signatures as one contiguous
  block of len(messages) x SIGNATURE_SIZE bytes (a numpy array of shape
  (n, 17088) and dtype uint8, or bytes), which is how a column of fixed-size
  signatures travels between processes without a copy per signature;
- a key: a kelvaris.PublicKey, or its 32 bytes; with a keyring (a mapping
  from key id to PublicKey or 32 bytes), the record holds a key id instead.

Answers:
- A signature of the wrong length, a key of the wrong length given with a
  record, and a key id the keyring does not hold make that record's answer
  0; the rest of the partition is verified as usual.
- A message, signature or key that is not bytes-like, or a message or
  signature that is not contiguous (a strided numpy array or memoryview),
  raises TypeError naming the record; columns of different lengths, one key for all of the wrong
  length, or a keyring entry that is not a key raise ValueError or
  TypeError. Nothing is verified then.

The work is done by kelvaris.verify_batch, which verifies eight signatures
side by side and releases the GIL for the whole partition, so the threads of
a Dask worker verify in parallel; `threads` splits one partition over that
many threads of this process (0: one per core the process may use). Raw key
bytes are turned into PublicKey objects once per distinct key and call.

Nothing here imports Dask, pandas or numpy; verify_frame imports pandas and
numpy when it is called.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from itertools import repeat
from typing import Any, Dict, Hashable, Iterable, List, Mapping, Optional, Sequence, Union

from ._kelvaris import (
    PUBLIC_KEY_SIZE,
    SIGNATURE_SIZE,
    PrivateKey,
    PublicKey,
    verify_batch,
)

__all__ = ["failed", "sign", "verify", "verify_frame", "verify_records"]

KeyLike = Union[PublicKey, bytes, bytearray, memoryview]


# --- reading columns ------------------------------------------------------------


def _block(obj: Any) -> Optional[memoryview]:
    """The bytes of `obj` as one flat view, if it is a contiguous buffer of
    bytes rather than a sequence of objects (a numpy object array exports a
    buffer of pointers, which is a sequence here)."""
    if isinstance(obj, (list, tuple, PublicKey)):
        return None
    try:
        view = memoryview(obj)
    except TypeError:
        return None
    if view.format == "O":
        view.release()
        return None
    if not view.c_contiguous:
        view.release()
        raise ValueError(
            "a block of signatures or keys must be contiguous (numpy.ascontiguousarray "
            "makes a contiguous copy)")
    return view.cast("B")


def _rows(block: memoryview, size: int, n: int, what: str) -> List[memoryview]:
    if len(block) != n * size:
        raise ValueError(
            f"{what}: a block of {len(block)} bytes is not {n} {what} of {size} bytes each "
            f"({n * size} bytes)")
    return [block[i:i + size] for i in range(0, n * size, size)]


def _list(obj: Any, what: str) -> Sequence[Any]:
    """A column as a list or tuple, indexed by position (a pandas Series is
    indexed by its labels)."""
    if isinstance(obj, (list, tuple)):
        return obj
    try:
        return list(obj)
    except TypeError:
        raise TypeError(f"{what} must be a sequence, not '{type(obj).__name__}'") from None


def _column(obj: Any, n: int, what: str) -> Sequence[Any]:
    column = _list(obj, what)
    if len(column) != n:
        raise ValueError(f"{len(column)} {what} for {n} messages: every record needs one")
    return column


def _is_bytes_like(obj: Any) -> bool:
    try:
        memoryview(obj).release()
        return True
    except TypeError:
        return False


class _KeyCache:
    """PublicKey objects for the raw keys of one call, one per distinct key."""

    def __init__(self) -> None:
        self._keys: Dict[bytes, Optional[PublicKey]] = {}

    def get(self, key: Any) -> Optional[PublicKey]:
        """The PublicKey of a record's key, or None for bytes of the wrong
        length (the record is then invalid). TypeError for anything that is
        neither a PublicKey nor bytes-like."""
        if isinstance(key, PublicKey):
            return key
        raw = bytes(memoryview(key))  # TypeError for what is not bytes-like
        found = self._keys.get(raw, _MISSING)
        if found is _MISSING:
            found = PublicKey.from_bytes(raw) if len(raw) == PUBLIC_KEY_SIZE else None
            self._keys[raw] = found
        return found


_MISSING: Any = object()


def _one_key(key: Any, what: str) -> PublicKey:
    if isinstance(key, PublicKey):
        return key
    if not _is_bytes_like(key):
        raise TypeError(f"{what} must be a kelvaris.PublicKey or its {PUBLIC_KEY_SIZE} bytes, "
                        f"not '{type(key).__name__}'")
    return PublicKey.from_bytes(key)  # ValueError for the wrong length


def _keys_of(keys: Any, keyring: Optional[Mapping[Hashable, Any]], n: int
             ) -> Sequence[Optional[PublicKey]]:
    """A PublicKey (or None: invalid) per record."""
    if keyring is not None:
        found: Dict[Hashable, Optional[PublicKey]] = {}
        out = []
        for key_id in _column(keys, n, "key ids"):
            pk = found.get(key_id, _MISSING)
            if pk is _MISSING:
                entry = keyring.get(key_id)
                pk = None if entry is None else _one_key(entry, f"keyring entry {key_id!r}")
                found[key_id] = pk
            out.append(pk)
        return out
    if isinstance(keys, PublicKey):
        return repeat(keys, n)  # type: ignore[return-value]
    block = _block(keys)
    if block is not None:
        if len(block) == PUBLIC_KEY_SIZE:
            return repeat(PublicKey.from_bytes(block), n)  # type: ignore[return-value]
        return [PublicKey.from_bytes(row) for row in _rows(block, PUBLIC_KEY_SIZE, n, "keys")]
    if isinstance(keys, str) or not hasattr(keys, "__iter__"):
        raise TypeError(
            "keys must be a kelvaris.PublicKey, its 32 bytes, a block of 32-byte keys, or a "
            f"sequence with a key per record, not '{type(keys).__name__}'")
    cache = _KeyCache()
    out = []
    for i, key in enumerate(_column(keys, n, "keys")):
        try:
            out.append(cache.get(key))
        except TypeError:
            raise TypeError(f"record {i}: a key must be a kelvaris.PublicKey or its "
                            f"{PUBLIC_KEY_SIZE} bytes, not '{type(key).__name__}'") from None
    return out


def _signatures_of(signatures: Any, n: int) -> Sequence[Any]:
    block = _block(signatures)
    if block is not None:
        return _rows(block, SIGNATURE_SIZE, n, "signatures")
    return _column(signatures, n, "signatures")


def _first_unreadable(messages: Sequence[Any], signatures: Sequence[Any]) -> str:
    """Which record's message or signature is not one run of bytes, and why."""
    for i, (message, signature) in enumerate(zip(messages, signatures)):
        for what, value in (("message", message), ("signature", signature)):
            try:
                view = memoryview(value)
            except TypeError:
                return (f"record {i}: its {what} must be a bytes-like object, not "
                        f"'{type(value).__name__}'")
            contiguous = view.c_contiguous
            view.release()
            if not contiguous:
                return (f"record {i}: its {what} must be a contiguous bytes-like object; this "
                        f"'{type(value).__name__}' is not contiguous (bytes(...) or "
                        "numpy.ascontiguousarray makes a contiguous copy)")
    return ""


def _check_threads(threads: int) -> None:
    # bool is an int in Python; threads=True is a mistake, not one thread.
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(f"threads must be an int, 0 or more, not '{type(threads).__name__}'")
    if threads < 0:
        raise ValueError(f"threads must be a whole number, 0 or more, not {threads!r}")


# --- verifying ------------------------------------------------------------------


def _verify_items(items: List[Any], threads: int) -> List[bool]:
    """verify_batch over the items, in `threads` contiguous slices verified
    at once on threads of this process (verify_batch releases the GIL)."""
    if threads == 0:
        threads = len(os.sched_getaffinity(0))
    # Eight signatures a call at the least: a batch verifies eight side by side.
    threads = max(1, min(threads, len(items) // 8))
    if threads == 1:
        return verify_batch(items)
    bounds = [len(items) * t // threads for t in range(threads + 1)]
    with ThreadPoolExecutor(threads) as pool:
        parts = list(pool.map(lambda t: verify_batch(items[bounds[t]:bounds[t + 1]]),
                              range(threads)))
    return [ok for part in parts for ok in part]


def verify(messages: Sequence[Any], signatures: Any, keys: Any, *,
           keyring: Optional[Mapping[Hashable, KeyLike]] = None, threads: int = 1) -> bytes:
    """One byte per record, 1 where signatures[i] is a valid signature of
    messages[i] under the record's key and 0 otherwise.

    `messages` is a sequence of bytes-like objects (a list, a pandas Series,
    ...). `signatures` is a sequence of the same length, or one contiguous
    block of len(messages) x SIGNATURE_SIZE bytes. `keys` is one key for every
    record (a PublicKey or its 32 bytes), a sequence with one per record, or
    one contiguous block of len(messages) x 32 bytes; with `keyring`, a
    sequence of key ids looked up in it. `threads`: cores for this call
    (0: all)."""
    _check_threads(threads)
    messages = _list(messages, "messages")
    n = len(messages)
    sigs = _signatures_of(signatures, n)
    pks = _keys_of(keys, keyring, n)
    if isinstance(pks, repeat):
        items = list(zip(pks, sigs, messages))
        positions = None
    else:
        pks = list(pks)
        if None in pks:
            positions = [i for i, pk in enumerate(pks) if pk is not None]
            items = [(pks[i], sigs[i], messages[i]) for i in positions]
        else:
            items = list(zip(pks, sigs, messages))
            positions = None
    try:
        answers = _verify_items(items, threads)
    except (TypeError, BufferError):
        where = _first_unreadable(messages, sigs)
        if where:
            raise TypeError(where) from None
        raise
    if positions is None:
        return bytes(answers)
    out = bytearray(n)
    for i, ok in zip(positions, answers):
        out[i] = ok
    return bytes(out)


def verify_records(records: Iterable[Sequence[Any]],
                   keyring: Optional[Mapping[Hashable, KeyLike]] = None, *,
                   threads: int = 1) -> bytes:
    """verify() for records (message, signature, key) or, with `keyring`,
    (message, signature, key id): the elements of a Dask bag partition or a
    Spark mapPartitions iterator. Records may have more fields after these
    three (a record number, say); they are ignored."""
    records = list(records)
    for i, record in enumerate(records):
        if not isinstance(record, (tuple, list)) or len(record) < 3:
            raise TypeError(f"record {i}: a record must be a tuple (message, signature, key "
                            f"or key id), not {type(record).__name__} {record!r:.60}")
    messages = [r[0] for r in records]
    signatures = [r[1] for r in records]
    keys = [r[2] for r in records]
    return verify(messages, signatures, keys, keyring=keyring, threads=threads)


def verify_frame(frame: Any, keyring: Optional[Mapping[Hashable, KeyLike]] = None, *,
                 message: str = "message", signature: str = "signature", key: str = "key_id",
                 threads: int = 1) -> Any:
    """verify() of a pandas DataFrame's columns, as a boolean Series named
    "valid" with the frame's index: a function for Dask's
    DataFrame.map_partitions. Without `keyring`, the column `key` holds the
    keys themselves."""
    import numpy
    import pandas

    result = verify(frame[message].tolist(), frame[signature].tolist(), frame[key].tolist(),
                    keyring=keyring, threads=threads)
    return pandas.Series(numpy.frombuffer(result, dtype=numpy.uint8).astype(bool),
                         index=frame.index, name="valid")


def failed(result: bytes) -> List[int]:
    """The positions of the records a verifier answered 0 for."""
    out = []
    i = result.find(0)
    while i >= 0:
        out.append(i)
        i = result.find(0, i + 1)
    return out


# --- signing --------------------------------------------------------------------


def _private_keys(private_key: Any, n: int) -> Sequence[PrivateKey]:
    if isinstance(private_key, PrivateKey):
        return [private_key] * n
    if _is_bytes_like(private_key) or isinstance(private_key, str):
        raise TypeError(
            "private_key must be a kelvaris.PrivateKey: raw private key bytes are not taken "
            "here, so that they need not travel to the workers; load the key where it signs "
            "(PrivateKey.from_pem on the worker)")
    keys = _column(private_key, n, "private keys")
    for i, k in enumerate(keys):
        if not isinstance(k, PrivateKey):
            raise TypeError(f"record {i}: a private key must be a kelvaris.PrivateKey, not "
                            f"'{type(k).__name__}'")
    return keys


def sign(messages: Sequence[Any], private_key: Union[PrivateKey, Sequence[PrivateKey]], *,
         threads: int = 1) -> List[bytes]:
    """The signature of every message (a list of 17088-byte bytes objects, in
    order), under one PrivateKey or a sequence with one per message. Each
    signature draws its own 16 random bytes from the operating system.
    Signing releases the GIL; `threads` signs that many messages at once
    (0: one thread per core the process may use)."""
    messages = _list(messages, "messages")
    n = len(messages)
    keys = _private_keys(private_key, n)
    _check_threads(threads)
    if threads == 0:
        threads = len(os.sched_getaffinity(0))
    threads = max(1, min(threads, n))
    if threads == 1:
        return [k.sign(m) for k, m in zip(keys, messages)]
    # Contiguous slices, one per thread, so each thread's results stay in order.
    bounds = [n * t // threads for t in range(threads + 1)]

    def part(t: int) -> List[bytes]:
        lo, hi = bounds[t], bounds[t + 1]
        return [keys[i].sign(messages[i]) for i in range(lo, hi)]

    with ThreadPoolExecutor(threads) as pool:
        out: List[bytes] = []
        for chunk in pool.map(part, range(threads)):
            out.extend(chunk)
    return out
