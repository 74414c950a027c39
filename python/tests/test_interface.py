"""The package's interface as a pyca (cryptography) user meets it: pyca's
exception types and names where they overlap, and real signatures in
help(), inspect.signature(), messages and the type stub."""

import ast
import hashlib
import inspect
import pathlib
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import kelvaris
from kelvaris import InvalidSignature, PrivateKey, PublicKey, _kelvaris

SEED = hashlib.shake_256(b"interface seed").digest(48)
PASSWORD = b"interface password"


@pytest.fixture(scope="module")
def key() -> PrivateKey:
    return PrivateKey.from_seed(SEED)


@pytest.fixture(scope="module")
def encrypted(key):
    """The key encrypted once in each format (scrypt makes this slow)."""
    return {"pem": key.to_pem(PASSWORD), "der": key.to_der(PASSWORD)}


def cryptography_or_skip():
    try:
        import cryptography  # noqa: F401
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ed25519
    except ImportError:
        pytest.skip("pyca's cryptography is not installed (Debian package python3-cryptography); "
                    "the test job installs it")
    return cryptography, serialization, ed25519


# --- InvalidSignature --------------------------------------------------------

def test_invalid_signature_is_caught_as_pycas(key):
    cryptography, _, _ = cryptography_or_skip()
    from cryptography.exceptions import InvalidSignature as PycaInvalidSignature

    assert issubclass(InvalidSignature, PycaInvalidSignature)
    assert InvalidSignature.__module__ == "kelvaris"
    signature = key.sign(b"message", randomness=bytes(16))
    for bad in ((signature, b"messagE"), (signature[:-1], b"message"), (b"", b"message")):
        # An except clause written for pyca's keys.
        try:
            key.public_key().verify(*bad)
            raise AssertionError("a bad signature was accepted")
        except PycaInvalidSignature as e:
            assert type(e) is InvalidSignature


WITHOUT_CRYPTOGRAPHY = textwrap.dedent(r"""
    import sys
    sys.modules["cryptography"] = None        # import cryptography now fails
    import kelvaris
    assert "cryptography.exceptions" not in sys.modules
    assert kelvaris.InvalidSignature.__bases__ == (Exception,), kelvaris.InvalidSignature.__mro__
    key = kelvaris.PrivateKey.from_seed(bytes(48))
    signature = key.sign(b"m")
    key.public_key().verify(signature, b"m")
    try:
        key.public_key().verify(signature, b"M")
        raise SystemExit("a bad signature was accepted")
    except kelvaris.InvalidSignature:
        pass
    pem = key.public_key().to_pem()
    assert kelvaris.PublicKey.from_pem(pem) == key.public_key()
    print("works without cryptography")
""")


def test_the_package_works_without_cryptography():
    done = subprocess.run([sys.executable, "-c", WITHOUT_CRYPTOGRAPHY], capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout == b"works without cryptography\n"


# --- exception types, beside pyca's ------------------------------------------

# Each case, what this package raises, and what pyca's cryptography raises
# for the same mistake with an Ed25519 key (recorded with Debian 12's
# python3-cryptography 38.0.4 and /usr/bin/python3 3.11). Where the two
# agree, test_pycas_exceptions_are_as_recorded checks pyca's column against
# the installed cryptography.
EXCEPTIONS = [
    # (case, ours, pyca)
    ("load: encrypted key, no password", TypeError, TypeError),
    ("load: encrypted DER key, no password", TypeError, TypeError),
    ("load: encrypted key, empty password", TypeError, TypeError),
    ("load: plain key, a password", TypeError, TypeError),
    ("load: plain key, an empty password", TypeError, TypeError),
    ("load: plain DER key, a password", TypeError, TypeError),
    ("load: encrypted key, wrong password", ValueError, ValueError),
    ("load: password a str", TypeError, TypeError),
    ("load: password not contiguous", BufferError, BufferError),
    ("load: data not contiguous", BufferError, BufferError),
    ("load public: data not contiguous", BufferError, BufferError),
    ("load: data a str", TypeError, TypeError),
    ("load: not a key", ValueError, ValueError),
    ("load public: a private key", ValueError, ValueError),
    ("raw private key: wrong length", ValueError, ValueError),
    ("raw private key: not contiguous", BufferError, BufferError),
    ("raw private key: a str", TypeError, TypeError),
    ("raw public key: wrong length", ValueError, ValueError),
    ("write: empty password", ValueError, ValueError),
    ("verify: wrong signature", InvalidSignature, "InvalidSignature"),
    ("verify: signature of the wrong length", InvalidSignature, "InvalidSignature"),
    # Where they differ. pyca 38 raises ValueError for a password that is
    # not bytes when writing (BestAvailableEncryption) but TypeError when
    # reading: this package raises TypeError for both.
    ("write: password a str", TypeError, ValueError),
    # pyca 38 signs and verifies bytes only (TypeError for any other
    # object); this package reads any bytes-like object and, like pyca's
    # loaders, raises BufferError for one that is not contiguous.
    ("sign: data not contiguous", BufferError, TypeError),
    ("verify: data not contiguous", BufferError, TypeError),
    ("sign: data a bytearray", None, TypeError),
]

PYCA_RECORDED_VERSION = "38.0.4"
STRIDED = memoryview(bytes(400))[::2]


def strided(size: int) -> memoryview:
    """`size` bytes that are not contiguous."""
    return memoryview(bytes(2 * size))[::2]


def our_calls(key, encrypted):
    pem, der = key.to_pem(), key.to_der()
    pk = key.public_key()
    signature = key.sign(b"m", randomness=bytes(16))
    return {
        "load: encrypted key, no password": lambda: PrivateKey.from_pem(encrypted["pem"]),
        "load: encrypted DER key, no password": lambda: PrivateKey.from_der(encrypted["der"], None),
        "load: encrypted key, empty password": lambda: PrivateKey.from_pem(encrypted["pem"], b""),
        "load: plain key, a password": lambda: PrivateKey.from_pem(pem, PASSWORD),
        "load: plain key, an empty password": lambda: PrivateKey.from_pem(pem, bytearray()),
        "load: plain DER key, a password": lambda: PrivateKey.from_der(der, PASSWORD),
        "load: encrypted key, wrong password":
            lambda: PrivateKey.from_pem(encrypted["pem"], b"wrong"),
        "load: password a str": lambda: PrivateKey.from_pem(encrypted["pem"], "password"),
        "load: password not contiguous": lambda: PrivateKey.from_pem(encrypted["pem"], STRIDED),
        "load: data not contiguous": lambda: PrivateKey.from_pem(memoryview(pem * 2)[::2]),
        "load public: data not contiguous": lambda: PublicKey.from_der(memoryview(der * 2)[::2]),
        "load: data a str": lambda: PrivateKey.from_pem(pem.decode()),
        "load: not a key": lambda: PrivateKey.from_pem(b"garbage"),
        "load public: a private key": lambda: PublicKey.from_pem(pem),
        "raw private key: wrong length": lambda: PrivateKey.from_private_bytes(bytes(31)),
        "raw private key: not contiguous": lambda: PrivateKey.from_private_bytes(strided(64)),
        "raw private key: a str": lambda: PrivateKey.from_private_bytes("x" * 64),
        "raw public key: wrong length": lambda: PublicKey.from_public_bytes(bytes(31)),
        "write: empty password": lambda: key.to_pem(b""),
        "verify: wrong signature": lambda: pk.verify(signature, b"M"),
        "verify: signature of the wrong length": lambda: pk.verify(signature[:-1], b"m"),
        "write: password a str": lambda: key.to_pem("password"),
        "sign: data not contiguous": lambda: key.sign(STRIDED),
        "verify: data not contiguous": lambda: pk.verify(signature, STRIDED),
        "sign: data a bytearray": lambda: key.sign(bytearray(b"m")),
    }


def pyca_calls():
    _, serialization, ed25519 = cryptography_or_skip()
    key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    pk = key.public_key()
    enc = serialization.BestAvailableEncryption(PASSWORD)
    pkcs8, none = serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    PEM, DER = serialization.Encoding.PEM, serialization.Encoding.DER
    pem, der = key.private_bytes(PEM, pkcs8, none), key.private_bytes(DER, pkcs8, none)
    enc_pem, enc_der = key.private_bytes(PEM, pkcs8, enc), key.private_bytes(DER, pkcs8, enc)
    public_der = pk.public_bytes(DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    load_pem, load_der = serialization.load_pem_private_key, serialization.load_der_private_key
    signature = key.sign(b"m")
    return {
        "load: encrypted key, no password": lambda: load_pem(enc_pem, None),
        "load: encrypted DER key, no password": lambda: load_der(enc_der, None),
        "load: encrypted key, empty password": lambda: load_pem(enc_pem, b""),
        "load: plain key, a password": lambda: load_pem(pem, PASSWORD),
        "load: plain key, an empty password": lambda: load_pem(pem, bytearray()),
        "load: plain DER key, a password": lambda: load_der(der, PASSWORD),
        "load: encrypted key, wrong password": lambda: load_pem(enc_pem, b"wrong"),
        "load: password a str": lambda: load_pem(enc_pem, "password"),
        "load: password not contiguous": lambda: load_pem(enc_pem, STRIDED),
        "load: data not contiguous": lambda: load_pem(memoryview(pem * 2)[::2], None),
        "load public: data not contiguous":
            lambda: serialization.load_der_public_key(memoryview(public_der * 2)[::2]),
        "load: data a str": lambda: load_pem(pem.decode(), None),
        "load: not a key": lambda: load_pem(b"garbage", None),
        "load public: a private key": lambda: serialization.load_pem_public_key(pem),
        "raw private key: wrong length":
            lambda: ed25519.Ed25519PrivateKey.from_private_bytes(bytes(31)),
        "raw private key: not contiguous":
            lambda: ed25519.Ed25519PrivateKey.from_private_bytes(strided(32)),
        "raw private key: a str": lambda: ed25519.Ed25519PrivateKey.from_private_bytes("x" * 32),
        "raw public key: wrong length":
            lambda: ed25519.Ed25519PublicKey.from_public_bytes(bytes(31)),
        "write: empty password": lambda: serialization.BestAvailableEncryption(b""),
        "verify: wrong signature": lambda: pk.verify(signature, b"M"),
        "verify: signature of the wrong length": lambda: pk.verify(signature[:-1], b"m"),
        "write: password a str": lambda: serialization.BestAvailableEncryption("password"),
        "sign: data not contiguous": lambda: key.sign(STRIDED),
        "verify: data not contiguous": lambda: pk.verify(signature, STRIDED),
        "sign: data a bytearray": lambda: key.sign(bytearray(b"m")),
    }


def raised(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return e
    return None


def test_exceptions_are_pycas(key, encrypted):
    calls = our_calls(key, encrypted)
    assert sorted(calls) == sorted(case for case, _, _ in EXCEPTIONS)
    wrong = []
    for case, ours, _ in EXCEPTIONS:
        e = raised(calls[case])
        if (type(e) if e is not None else None) is not ours:
            wrong.append((case, ours, repr(e)))
        elif e is not None:
            assert "_kelvaris" not in str(e), (case, str(e))
    assert wrong == []


def test_pycas_exceptions_are_as_recorded():
    cryptography, _, _ = cryptography_or_skip()
    from cryptography.exceptions import InvalidSignature as PycaInvalidSignature

    calls = pyca_calls()
    assert sorted(calls) == sorted(case for case, _, _ in EXCEPTIONS)
    same_as_recorded = cryptography.__version__ == PYCA_RECORDED_VERSION
    wrong = []
    for case, ours, pyca in EXCEPTIONS:
        if ours != pyca and not same_as_recorded:
            continue  # the differences are recorded for that version only
        expected = PycaInvalidSignature if pyca == "InvalidSignature" else pyca
        e = raised(calls[case])
        if type(e) is not expected:
            wrong.append((case, expected, repr(e)))
    assert wrong == [], f"cryptography {cryptography.__version__}"


def test_seed_given_as_a_private_key_points_to_from_seed():
    for load in (PrivateKey.from_bytes, PrivateKey.from_private_bytes):
        with pytest.raises(ValueError, match=r"^a private key must be 64 bytes long, not 48 "
                                             r"\(48 bytes is the size of a seed: "
                                             r"PrivateKey\.from_seed\(seed\) makes the key"):
            load(SEED)
    with pytest.raises(ValueError, match="^a private key must be 64 bytes long, not 32$"):
        PrivateKey.from_bytes(bytes(32))


def test_pycas_raw_spellings(key):
    pk = key.public_key()
    assert key.private_bytes_raw() == key.to_bytes()
    assert pk.public_bytes_raw() == pk.to_bytes()
    assert PrivateKey.from_private_bytes(key.private_bytes_raw()) == key
    assert PublicKey.from_public_bytes(bytearray(pk.public_bytes_raw())) == pk

    # Code written against pyca's names runs unchanged.
    def check(public_key, signature, data):
        try:
            public_key.verify(signature, data)
            return True
        except InvalidSignature:
            return False

    loaded = PublicKey.from_public_bytes(pk.public_bytes_raw())
    signature = PrivateKey.from_private_bytes(key.private_bytes_raw()).sign(b"data")
    assert check(loaded, signature, b"data") and not check(loaded, signature, b"date")


# --- names in messages --------------------------------------------------------

def test_messages_name_the_package_classes(key):
    pk = key.public_key()
    messages = [
        repr(PrivateKey), repr(PublicKey),
        str(raised(lambda: key + 1)),
        str(raised(lambda: PrivateKey.sign(pk, b"m"))),
        str(raised(lambda: PublicKey.from_bytes(pk))),
        str(raised(lambda: object.__new__(PrivateKey))),
        str(raised(lambda: type("Sub", (PublicKey,), {}))),
    ]
    for message in messages:
        assert "_kelvaris" not in message, message
        assert re.search(r"\bkelvaris\.(PrivateKey|PublicKey)\b", message), message


def test_argument_errors_show_real_names_and_types(key):
    message = str(raised(lambda: key.sign(b"m", seed=b"")))
    assert ("(self: kelvaris.PrivateKey, /, data: Buffer, *, randomness: Optional[Buffer] = None)"
            " -> bytes") in message
    assert "handle" not in message


# --- signatures -----------------------------------------------------------------

def split_parameters(text: str) -> "list[str]":
    out, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "[(" and 1 or (c in "])" and -1 or 0)
        if c == "," and depth == 0:
            out.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        out.append(text[start:].strip())
    return out


def parse_signature(text: str):
    """[(name, kind, annotation, default), ...] and the return type of a
    signature written as pybind11 and the docstrings write it:
    "(a: T, *, b: U = None) -> R"."""
    match = re.fullmatch(r"\((.*)\)(?: -> (.+))?", text.strip())
    assert match, text
    params, kind, out = [], "positional or keyword", []
    for p in split_parameters(match.group(1)):
        if p == "/":
            out = [(n, "positional only", a, d) for n, _, a, d in out]
            continue
        if p == "*":
            kind = "keyword only"
            continue
        name, _, rest = p.partition(":")
        annotation, _, default = rest.partition("=")
        if "=" in name:
            name, _, default = name.partition("=")
        out.append((name.strip(), kind, annotation.strip() or None, default.strip() or None))
    params = out
    returns = match.group(2)
    return params, returns and returns.strip()


def self_positional(params):
    """`self` as pybind11 takes it: by position only (the stub, the typed
    docstring line and pybind11's message write it as a plain parameter)."""
    return [(n, "positional only" if n == "self" else k, a, d) for n, k, a, d in params]


def without_package(text):
    return text and re.sub(r"\bkelvaris\.", "", text)


def pybind11_signature(function):
    """The signature pybind11 checks calls against, from its message for an
    unknown keyword argument."""
    e = raised(lambda: function(__no_such_argument__=None))
    assert isinstance(e, TypeError), (function, e)
    match = re.search(r"^\s*1\. (\(.*\) -> .*)$", str(e), re.M)
    assert match, str(e)
    params, returns = parse_signature(match.group(1))
    # pybind11 types self with its class; the stub and docstrings do not.
    params = [(n, k, None if n == "self" else without_package(a), d) for n, k, a, d in params]
    return self_positional(params), without_package(returns)


def docstring_signature(function):
    first = (function.__doc__ or "").splitlines()[0] if function.__doc__ else ""
    match = re.match(r"^(\w+)(\(.*)$", first)
    if not match or match.group(1) != function.__name__:
        return None
    params, returns = parse_signature(match.group(2))
    return self_positional(params), returns


def inspect_parameters(function):
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional only",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional or keyword",
             inspect.Parameter.KEYWORD_ONLY: "keyword only"}
    return [(p.name, kinds[p.kind], p.default is not inspect.Parameter.empty and repr(p.default)
             or None) for p in inspect.signature(function).parameters.values()]


def stub_signature(node: ast.FunctionDef):
    a = node.args
    out = []
    defaults = [None] * (len(a.posonlyargs) + len(a.args) - len(a.defaults)) + list(a.defaults)
    for i, arg in enumerate(a.posonlyargs + a.args):
        kind = "positional only" if i < len(a.posonlyargs) else "positional or keyword"
        out.append((arg.arg, kind, arg.annotation and ast.unparse(arg.annotation),
                    defaults[i] and ast.unparse(defaults[i])))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword only", arg.annotation and ast.unparse(arg.annotation),
                    default and ast.unparse(default)))
    return self_positional(out), node.returns and ast.unparse(node.returns)


def stub():
    tree = ast.parse(pathlib.Path(kelvaris.__file__).with_name("_kelvaris.pyi").read_text())
    classes, functions, names = {}, {}, set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            classes[node.name] = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
            functions[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, classes, functions


# Not the module's functions: the class's attributes, the __new__ that
# refuses, and the __init__ slot every pybind11 class has (it refuses too).
NOT_FUNCTIONS = ("__doc__", "__module__", "__new__", "__init__")


def compiled_functions():
    """(qualified name, function, stub node) for every function the module
    defines, with the stub's entry for it (None where it has none)."""
    _, classes, functions = stub()
    out = []
    for cls in (PrivateKey, PublicKey):
        for name in vars(cls):
            if name not in NOT_FUNCTIONS:
                out.append((f"{cls.__name__}.{name}", getattr(cls, name),
                            classes[cls.__name__].get(name)))
    for name in dir(_kelvaris):
        value = getattr(_kelvaris, name)
        if callable(value) and not isinstance(value, type):
            out.append((name, value, functions.get(name)))
    return out


def test_stub_lists_what_the_module_has():
    names, classes, functions = stub()
    module_names = {n for n in dir(_kelvaris) if not n.startswith("_") or n == "__version__"}
    assert names == module_names
    for cls in (PrivateKey, PublicKey):
        own = {n for n in vars(cls) if n not in NOT_FUNCTIONS}
        assert set(classes[cls.__name__]) == own, cls.__name__


def test_every_signature_agrees_with_pybind11_inspect_and_the_stub():
    checked = 0
    for qualname, function, node in compiled_functions():
        assert node is not None, f"{qualname} is not in the stub"
        real_params, real_returns = pybind11_signature(function)
        # inspect.signature (help() shows it): names, kinds and defaults.
        assert inspect_parameters(function) == [(n, k, d) for n, k, _, d in real_params], qualname
        stub_params, stub_returns = stub_signature(node)
        names_kinds = [(n, k, d) for n, k, _, d in real_params]
        assert [(n, k, d) for n, k, _, d in stub_params] == names_kinds, qualname
        if qualname.split(".")[-1].startswith("__"):
            continue  # the stub types Python's protocol methods as typeshed does
        # Types, in the stub and in the docstring's typed signature.
        assert stub_params == real_params and stub_returns == real_returns, qualname
        assert docstring_signature(function) == (real_params, real_returns), qualname
        checked += 1
    assert checked >= 20


def test_help_shows_names_and_types():
    text = pydoc.render_doc(PrivateKey, renderer=pydoc.plaintext)
    assert "sign(self, /, data, *, randomness=None)" in text
    assert "sign(self, data: Buffer, *, randomness: Optional[Buffer] = None) -> bytes" in text
    assert "from_pem(data, password=None)" in text
    assert "handle" not in text and "_kelvaris" not in text
    text = pydoc.render_doc(PublicKey.verify, renderer=pydoc.plaintext)
    assert "verify(self, /, signature, data)" in text
    assert "verify(self, signature: Buffer, data: Buffer) -> None" in text


def test_self_is_taken_by_position_only(key):
    # What the signatures say of self, checked against pybind11.
    assert PrivateKey.to_bytes(key) == key.to_bytes()
    for call in (lambda: PrivateKey.to_bytes(self=key),
                 lambda: PrivateKey.sign(self=key, data=b"m")):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    assert str(inspect.signature(PrivateKey.sign)) == "(self, /, data, *, randomness=None)"
    assert str(inspect.signature(key.sign)) == "(data, *, randomness=None)"


def test_parameter_names_work_as_keywords(key):
    signature = key.sign(data=b"m", randomness=bytes(16))
    key.public_key().verify(signature=signature, data=b"m")
    assert PrivateKey.from_seed(seed=SEED) == key
    assert PrivateKey.from_private_bytes(data=key.to_bytes()) == key
    assert PrivateKey.from_pem(data=key.to_pem(), password=None) == key
    assert PublicKey.from_der(data=key.public_key().to_der()) == key.public_key()
    with pytest.raises(TypeError):
        key.__eq__(other=key)  # positional only, as Python's own


def test_backend_names_what_runs():
    """The backend and CPU features as the C library reports them; in
    processes of their own, what KELVARIS_HARAKA asks for: the best backend
    for "auto", the portable core for "portable", and for an unknown value
    the best backend with one warning on standard error."""
    names = {"portable", "aesni", "vaes", "vaes512", "armv8aes"}
    assert kelvaris.backend() in names
    assert re.fullmatch(r"none|[a-z0-9.]+( [a-z0-9.]+)*", kelvaris.cpu_features())
    code = "import kelvaris; print(kelvaris.backend())"

    def run(value):
        env = dict(__import__("os").environ, KELVARIS_HARAKA=value)
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, check=True)

    best = run("auto")
    assert best.stdout.strip() in names and best.stderr == ""
    portable = run("portable")
    assert (portable.stdout, portable.stderr) == ("portable\n", "")
    bogus = run("bogus")
    assert bogus.stdout == best.stdout
    assert bogus.stderr.count("\n") == 1
    assert "KELVARIS_HARAKA=bogus is not a backend" in bogus.stderr
