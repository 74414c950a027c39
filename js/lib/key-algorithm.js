// The object identifier of the KELVARIS key algorithm in this package's
// SubjectPublicKeyInfo, from which key ids and fingerprints are computed. The
// build writes the identifier its library was configured with
// (-DKELVARIS_PROVIDER_OID), so that the package names keys as the library,
// the command-line tool and OpenSSL do.
export const KEY_ALGORITHM_OID = '1.3.6.1.4.1.32473.1.1';
