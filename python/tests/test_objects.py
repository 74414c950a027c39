"""The key objects as Python objects: made only with a key in them, pickled
and copied as pyca's keys are (public keys by value, private keys never
pickled), across every pickle protocol and across processes."""

import copy
import copyreg
import hashlib
import json
import pickle
import re
import subprocess
import sys
import textwrap

import pytest

import kelvaris
from kelvaris import InvalidSignature, PrivateKey, PublicKey

SEED = hashlib.shake_256(b"objects seed").digest(48)
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def run_python(code: str, *args: str, stdin: bytes = b"") -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with this one's module path."""
    return subprocess.run([sys.executable, "-c", code, *args], input=stdin, capture_output=True,
                          timeout=120)


# --- no object without a key -------------------------------------------------

def creation_attempts(cls):
    """Every way found of making an object of `cls` without a factory."""
    name = cls.__name__.encode()
    return [
        ("cls()", lambda: cls()),
        ("cls(bytes)", lambda: cls(bytes(64))),
        ("cls.__new__(cls)", lambda: cls.__new__(cls)),
        ("cls.__new__(cls, bytes)", lambda: cls.__new__(cls, bytes(64))),
        ("object.__new__(cls)", lambda: object.__new__(cls)),
        ("pybind11 base's __new__", lambda: cls.__mro__[1].__new__(cls)),
        ("copyreg.__newobj__", lambda: copyreg.__newobj__(cls)),
        ("copyreg._reconstructor", lambda: copyreg._reconstructor(cls, object, None)),
        ("subclass", lambda: type("Sub", (cls,), {})),
        ("subclass with its own __new__",
         lambda: type("Sub", (cls,), {"__new__": lambda c: object.__new__(c)})),
        # A handcrafted protocol 2 pickle: NEWOBJ calls cls.__new__(cls).
        ("pickle NEWOBJ", lambda: pickle.loads(b"\x80\x02ckelvaris\n" + name + b"\n)\x81.")),
        # A handcrafted protocol 0 pickle through copyreg's reconstructor.
        ("pickle copyreg._reconstructor",
         lambda: pickle.loads(b"ccopyreg\n_reconstructor\n(ckelvaris\n" + name +
                              b"\nc__builtin__\nobject\nNtR.")),
    ]


@pytest.mark.parametrize("cls", [PrivateKey, PublicKey], ids=["PrivateKey", "PublicKey"])
def test_no_object_exists_without_a_key(cls):
    made = []
    for what, attempt in creation_attempts(cls):
        try:
            obj = attempt()
        except TypeError as e:
            assert "kelvaris._kelvaris" not in str(e), (what, str(e))
            continue
        made.append((what, obj))
    assert made == []


def test_created_directly_the_message_names_the_factories():
    with pytest.raises(TypeError, match=r"^kelvaris\.PrivateKey cannot be created directly: "
                                        r"use PrivateKey\.generate\(\), PrivateKey\.from_seed"):
        PrivateKey.__new__(PrivateKey)
    with pytest.raises(TypeError, match=r"^kelvaris\.PublicKey cannot be created directly: "
                                        r"use PublicKey\.from_bytes\(data\)"):
        PublicKey()


def test_an_existing_key_cannot_be_initialised_again():
    key = PrivateKey.from_seed(SEED)
    before = key.to_bytes()
    for obj in (key, key.public_key()):
        with pytest.raises(TypeError):
            obj.__init__()
        with pytest.raises(TypeError):
            type(obj).__init__(obj, bytes(64))
    assert key.to_bytes() == before


# --- pickling and copying, every path, in a child interpreter ----------------

# Each case runs in a child interpreter, which reports every case before it
# runs it: an abort of the interpreter (the fault this guards against) shows
# as the child's exit status and the case it was running, not as a crash of
# the test run.
PICKLE_CHILD = textwrap.dedent(r"""
    import copy, copyreg, json, pickle, sys
    import kelvaris

    key = kelvaris.PrivateKey.from_seed(bytes.fromhex(sys.argv[1]))
    objects = {"PrivateKey": key, "PublicKey": key.public_key()}

    def forms(b):
        # Bytes as pickle writes them: as they are (protocols 3 and later),
        # or as a latin-1 string (protocols 0 to 2).
        text = b.decode("latin-1")
        return b, text.encode("utf-8"), text.encode("raw_unicode_escape")

    def contents(data):
        # What a pickle of a public key may hold: its bytes and names
        # that anyone can import, nothing of the private key.
        secret, public = key.to_bytes()[:32], key.to_bytes()[32:]
        if any(f in data for f in forms(secret)) or not any(f in data for f in forms(public)):
            return "the wrong bytes"
        return "names from the module" if b"_kelvaris" in data else "the key's bytes"

    def cases():
        for name, obj in objects.items():
            for p in range(pickle.HIGHEST_PROTOCOL + 1):
                yield name, f"pickle.dumps protocol {p}", lambda: pickle.loads(pickle.dumps(obj, p))
                yield name, f"pickle.dumps protocol {p}: contents", \
                    lambda: contents(pickle.dumps(obj, p))
                yield name, f"pure-Python pickler protocol {p}", \
                    lambda: pickle.loads(pickle._dumps(obj, p))
                yield name, f"__reduce_ex__({p})", lambda: obj.__reduce_ex__(p)
                yield name, f"object.__reduce_ex__ protocol {p}", \
                    lambda: object.__reduce_ex__(obj, p)
            for p in (0, 1):
                yield name, f"copyreg._reduce_ex protocol {p}", lambda: copyreg._reduce_ex(obj, p)
            yield name, "object.__reduce__", lambda: object.__reduce__(obj)
            yield name, "__reduce__", lambda: obj.__reduce__()
            yield name, "copy.copy", lambda: copy.copy(obj)
            yield name, "copy.deepcopy", lambda: copy.deepcopy(obj)
            yield name, "copy.deepcopy in a list", lambda: copy.deepcopy([obj, obj])[1]

    for name, case, run in cases():
        print(json.dumps(["start", name, case]), flush=True)
        try:
            result = run()
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        else:
            obj = objects[name]
            if isinstance(result, str):
                outcome = result
            elif result is obj:
                outcome = "the same object"
            elif isinstance(result, type(obj)):
                outcome = "an equal key" if result == obj else "a different key"
            else:
                outcome = "a " + type(result).__name__
        print(json.dumps(["done", name, case, outcome]), flush=True)
""")


def expected_pickle_outcomes():
    # What pyca's keys do (cryptography 42 and later; the Debian 12 package,
    # 38, pickles neither kind), with the reductions of the objects that
    # pickle and copy use underneath.
    expected = {}
    for p in PROTOCOLS:
        expected["PublicKey", f"pickle.dumps protocol {p}"] = "an equal key"
        expected["PublicKey", f"pure-Python pickler protocol {p}"] = "an equal key"
        expected["PublicKey", f"__reduce_ex__({p})"] = "a tuple"
        expected["PublicKey", f"object.__reduce_ex__ protocol {p}"] = "a tuple"
        expected["PublicKey", f"pickle.dumps protocol {p}: contents"] = "the key's bytes"
        for what in ("pickle.dumps", "pure-Python pickler"):
            expected["PrivateKey", f"{what} protocol {p}"] = "TypeError"
        expected["PrivateKey", f"pickle.dumps protocol {p}: contents"] = "TypeError"
        expected["PrivateKey", f"__reduce_ex__({p})"] = "TypeError"
        expected["PrivateKey", f"object.__reduce_ex__ protocol {p}"] = "TypeError"
    for p in (0, 1):
        # copyreg's fallback for old protocols, which pickle uses only for
        # objects without a reduction of their own: refused for both.
        expected["PublicKey", f"copyreg._reduce_ex protocol {p}"] = "TypeError"
        expected["PrivateKey", f"copyreg._reduce_ex protocol {p}"] = "TypeError"
    expected["PublicKey", "object.__reduce__"] = "TypeError"
    expected["PrivateKey", "object.__reduce__"] = "TypeError"
    expected["PublicKey", "__reduce__"] = "a tuple"
    expected["PrivateKey", "__reduce__"] = "TypeError"
    for what in ("copy.copy", "copy.deepcopy", "copy.deepcopy in a list"):
        expected["PublicKey", what] = "an equal key"
        expected["PrivateKey", what] = "the same object"
    return expected


def test_pickle_and_copy_on_every_path_without_an_abort():
    done = run_python(PICKLE_CHILD, SEED.hex())
    started, outcomes = None, {}
    for line in done.stdout.decode().splitlines():
        record = json.loads(line)
        if record[0] == "start":
            started = tuple(record[1:])
        else:
            outcomes[tuple(record[1:3])] = record[3]
            started = None
    assert done.returncode == 0, (
        f"the interpreter ended with status {done.returncode} while running {started}:\n"
        f"{done.stderr.decode(errors='replace')[-2000:]}")
    # Exceptions ("TypeError: message") by their type here, their messages
    # below; the other outcomes hold no ": ".
    types = {case: outcome.split(": ")[0] for case, outcome in outcomes.items()}
    assert types == expected_pickle_outcomes()
    # Pickling a private key names the ways to write it out, under every
    # protocol and either pickler.
    for p in PROTOCOLS:
        for what in ("pickle.dumps", "pure-Python pickler"):
            assert re.fullmatch(r"TypeError: cannot pickle 'kelvaris\.PrivateKey' object: .*"
                                r"to_pem\(password\) or to_bytes\(\)",
                                outcomes["PrivateKey", f"{what} protocol {p}"])


def test_a_private_key_inside_a_structure_is_refused():
    key = PrivateKey.from_seed(SEED)
    with pytest.raises(TypeError, match="^cannot pickle 'kelvaris.PrivateKey' object"):
        pickle.dumps({"key": key, "name": "release key"}, pickle.HIGHEST_PROTOCOL)


def test_a_loaded_public_key_is_a_key_like_any_other():
    pk = PrivateKey.from_seed(SEED).public_key()
    again = pickle.loads(pickle.dumps(pk, pickle.HIGHEST_PROTOCOL))
    assert type(again) is PublicKey and again == pk and again is not pk
    assert hash(again) == hash(pk) and again.to_bytes() == pk.to_bytes()
    assert copy.copy(pk) == pk and copy.deepcopy({"k": pk})["k"] == pk


def test_loading_a_pickled_public_key_checks_its_bytes():
    data = bytearray(pickle.dumps(PrivateKey.from_seed(SEED).public_key(), 3))
    # The key's 32 bytes follow SHORT_BINBYTES and their length (protocol 3:
    # no frames, whose lengths would change too).
    at = data.index(bytes([pickle.SHORT_BINBYTES[0], 32]))
    data[at + 1] = 31
    del data[at + 2]
    with pytest.raises(ValueError, match="^a public key must be 32 bytes long, not 31$"):
        pickle.loads(bytes(data))


def test_copies_of_a_private_key_sign_as_the_key():
    key = PrivateKey.from_seed(SEED)
    for copied in (copy.copy(key), copy.deepcopy(key), copy.deepcopy([key])[0]):
        assert copied == key
        assert copied.sign(b"m", randomness=bytes(16)) == key.sign(b"m", randomness=bytes(16))


# --- across a process boundary -----------------------------------------------

VERIFY_CHILD = textwrap.dedent(r"""
    import pickle, sys
    import kelvaris
    jobs = pickle.load(sys.stdin.buffer)
    results = []
    for public_key, signature, message in jobs:
        try:
            public_key.verify(signature, message)
            results.append(True)
        except kelvaris.InvalidSignature:
            results.append(False)
    keys = [job[0] for job in jobs]
    sys.stdout.buffer.write(pickle.dumps((results, keys)))
""")


def test_public_keys_cross_a_process_boundary_both_ways():
    keys = [PrivateKey.from_seed(hashlib.shake_256(b"process %d" % i).digest(48)) for i in range(3)]
    jobs, expected = [], []
    for i, k in enumerate(keys):
        message = b"message %d" % i
        signature = k.sign(message, randomness=bytes(16))
        jobs += [(k.public_key(), signature, message), (k.public_key(), signature, message + b"!"),
                 (keys[(i + 1) % 3].public_key(), signature, message)]
        expected += [True, False, False]
    done = run_python(VERIFY_CHILD, stdin=pickle.dumps(jobs))
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    results, returned = pickle.loads(done.stdout)
    assert results == expected
    assert returned == [job[0] for job in jobs]


def test_a_private_key_does_not_cross_implicitly():
    with pytest.raises(TypeError, match="cannot pickle 'kelvaris.PrivateKey'"):
        pickle.dumps([(PrivateKey.from_seed(SEED), b"data")])
    # On purpose, through its bytes or a key file, it does.
    key = PrivateKey.from_seed(SEED)
    assert PrivateKey.from_bytes(pickle.loads(pickle.dumps(key.to_bytes()))) == key


def test_invalid_signature_pickles():
    # Exceptions cross process boundaries too (multiprocessing sends them
    # back): the exception class is found by its name in the package.
    with pytest.raises(InvalidSignature) as info:
        PrivateKey.from_seed(SEED).public_key().verify(bytes(17088), b"m")
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is kelvaris.InvalidSignature and again.args == info.value.args
