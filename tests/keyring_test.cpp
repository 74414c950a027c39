// The keyring of trusted signers (files/keyring.hpp) through the key-file
// library: its file's rules, line by line, and each verdict it gives.
#include <kelvaris/keyring.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace files = kelvaris::files;

// The keyring form of a public key: the base64 body of its PEM.
std::string key_text(const kelvaris::public_key &pk) {
    // The PEM wraps the base64 over several lines, while a keyring entry holds it as one field, so
    // the first line and the END line are cut off and the line breaks between them dropped.
    const std::string pem = files::to_pem(pk);
    std::string body;
    std::size_t at = pem.find('\n') + 1;
    const std::size_t end = pem.find("-----END");
    for (; at < end; ++at) {
        if (pem[at] != '\n') {
            body += pem[at];
        }
    }
    return body;
}

// Copies the characters alone, without a terminating zero byte.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// GoogleTest builds a new fixture for each test, so the keys differ from test to test and expected
// texts are put together from key_text() and fingerprint() instead of constants.
class Keyring : public ::testing::Test {
protected:
    kelvaris::key_pair alice = kelvaris::keypair();
    kelvaris::key_pair bob = kelvaris::keypair();
    // Has no line in the text below, so it stands for the unknown signer.
    kelvaris::key_pair mallory = kelvaris::keypair();
    std::string text = "# who may sign\n\n  # an indented comment\r\n"
                       "alice@example.org\tgit,file " + key_text(alice.public_key) + "\n" +
                       "bob@example.org file " + key_text(bob.public_key) + "\r\n";
};

TEST_F(Keyring, ReadsEntriesWithTheirLines) {
    const files::keyring ring = files::keyring::parse(text, "trusted");
    ASSERT_EQ(ring.entries().size(), 2u);
    const files::keyring_entry &a = ring.entries()[0];
    EXPECT_EQ(a.principal, "alice@example.org");
    EXPECT_EQ(a.namespaces, (std::vector<std::string>{"git", "file"}));
    EXPECT_EQ(a.key, alice.public_key);
    // Comments and blank lines yield no entry but still count towards the line number.
    EXPECT_EQ(a.line, 4u);
    EXPECT_EQ(ring.entries()[1].line, 5u);
    EXPECT_TRUE(a.allows("git"));
    EXPECT_FALSE(ring.entries()[1].allows("git"));
    // The pointers themselves are compared: find() hands back the ring's own entry, not a copy.
    EXPECT_EQ(ring.find(files::key_id(bob.public_key)), &ring.entries()[1]);
    EXPECT_EQ(ring.find(files::key_id(mallory.public_key)), nullptr);
}

TEST_F(Keyring, VerdictsOfSignatures) {
    const files::keyring ring = files::keyring::parse(text, "trusted");
    const std::vector<std::uint8_t> content = bytes("release 1.2.3\n");
    const auto signed_by = [&](const kelvaris::key_pair &kp, std::string_view ns) {
        return files::sign_file(content, kp.secret_key, ns, "a comment");
    };

    const files::keyring::verdict good = ring.verify_file(signed_by(alice, "file"), content, "file");
    // Fatal on a null signer, since the next line dereferences it.
    ASSERT_NE(good.signer, nullptr);
    EXPECT_EQ(good.signer->principal, "alice@example.org");
    EXPECT_EQ(good.trusted_comment, "a comment");

    // A changed content: the signer is known, the signature does not hold.
    try {
        // The signature covers the original content; only one digit differs in what is verified.
        ring.verify_file(signed_by(alice, "file"), bytes("release 1.2.4\n"), "file");
        ADD_FAILURE() << "a changed content passed";
    } catch (const files::error &e) {
        EXPECT_EQ(e.reason(), files::reason::bad_signature);
    }

    // A key that is on no line.
    try {
        ring.verify_file(signed_by(mallory, "file"), content, "file");
        ADD_FAILURE() << "an unknown key passed";
    } catch (const files::keyring_error &e) {
        EXPECT_EQ(e.reason(), files::keyring_error::reason::unknown_key);
        EXPECT_NE(std::string(e.what()).find(files::fingerprint(mallory.public_key) +
                                             ", a key that is not in trusted"),
                  std::string::npos)
            << e.what();
    }

    // A key on line 5, allowed only for "file": not for "git", even for a
    // signature made for "git".
    try {
        // Signature and request agree on "git" here, so only the namespace list on bob's line can
        // cause the refusal.
        ring.verify_file(signed_by(bob, "git"), content, "git");
        ADD_FAILURE() << "a key not allowed for git passed";
    } catch (const files::keyring_error &e) {
        EXPECT_EQ(e.reason(), files::keyring_error::reason::not_allowed);
        EXPECT_EQ(e.line(), 5u);
        EXPECT_NE(std::string(e.what()).find("bob@example.org (" +
                                             files::fingerprint(bob.public_key) +
                                             ", trusted:5), whose key may sign only for file, "
                                             "not for \"git\""),
                  std::string::npos)
            << e.what();
    }

    // Allowed for both, but a signature for "git" is still not one for
    // "file".
    try {
        // The list on alice's line lets "file" through, so the refusal has to come from the
        // namespace bound into the signature.
        ring.verify_file(signed_by(alice, "git"), content, "file");
        ADD_FAILURE() << "a git signature passed as a file signature";
    } catch (const files::error &e) {
        EXPECT_EQ(e.reason(), files::reason::wrong_namespace);
    }
}

TEST_F(Keyring, MalformedLinesAreNamed) {
    const std::string a = key_text(alice.public_key);
    // Another algorithm's identifier: a character of the DER's OID changed.
    std::string flipped = a;
    // Choosing between A and B guarantees a change while keeping the text valid base64 of the same
    // length.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // The message is matched from just after "malformed line: ", and may be only the beginning of
    // the full text.
    struct row {
        std::string line;
        std::string message;
    };
    // The literals are split after \x01 and \xff because "ce" would otherwise be read as more hex
    // digits. Byte positions count from 0, so the bad byte after "ali" is at 3. The 257-byte
    // principal is one past the limit.
    const std::vector<row> rows = {
        {"alice@example.org git", "it has 2 fields, not 3 (principal, namespaces, public key)"},
        {"alice@example.org git " + a + " extra", "it has 4 fields, not 3"},
        {"alice@example.org Git " + a, "the namespace \"Git\" does not start with a lowercase letter or a digit"},
        {"alice@example.org git,,file " + a, "an empty namespace in the list"},
        {"alice@example.org git, " + a, "an empty namespace in the list"},
        {"ali\x01" "ce git " + a, "the principal holds a control character or white space (at byte 3)"},
        {"ali\xff" "ce git " + a, "the principal is not UTF-8 text (at byte 3)"},
        {std::string(257, 'p') + " git " + a, "the principal has 257 bytes, at most 256 are allowed"},
        {"alice@example.org git " + a.substr(0, a.size() - 4), "the public key: "},
        {"alice@example.org git " + a.substr(1), "the public key is not the base64 of a public key's DER (its length)"},
        {"alice@example.org git " + flipped, "the public key"},
        {"alice@example.org git !" + a.substr(1), "the public key is not base64"},
        {"alice2@example.org git " + a, "its key is on line 1 already (a key has one line)"},
    };
    for (const row &r : rows) {
        const std::string file = "alice@example.org file " + a + "\n" + r.line + "\n";
        const std::string input = r.message.starts_with("its key") ? file : "# one\n" + r.line + "\n";
        try {
            files::keyring::parse(input, "ring");
            // Reached only if parse() did not throw; the failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted: " << r.line;
        } catch (const files::keyring_error &e) {
            EXPECT_EQ(e.reason(), files::keyring_error::reason::malformed_line);
            EXPECT_EQ(e.line(), 2u) << e.what();
            EXPECT_NE(std::string(e.what()).find("ring:2: malformed line: " + r.message),
                      std::string::npos)
                << e.what();
        }
    }
    // Nothing but comments and blank lines: an empty keyring.
    EXPECT_TRUE(files::keyring::parse("\n# nobody\n\n", "ring").entries().empty());
}

}  // namespace
