#!/usr/bin/python3
"""Writes letters-vectors.json: known answers for letter keys, openings, notes, the diary and
live letters, computed here with Python's cryptography package (HKDF, X25519, AES-GCM),
hashlib and python-ecdsa, apart from the JavaScript libraries under test.
Usage: /usr/bin/python3 letters-vectors.py  (rewrites letters-vectors.json beside this file)."""
import base64, hashlib, json, os, struct
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from ecdsa import SigningKey, VerifyingKey, SECP256k1
from ecdsa.util import sigencode_string_canonize, sigdecode_string
from vectors import ripemd160, sha256

HERE = os.path.dirname(os.path.abspath(__file__))


def hkdf(ikm, salt, v, purpose, n):
    info = ('zel.letters/v%d %s' % (v, purpose)).encode()
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def b64u(b):
    return base64.urlsafe_b64encode(b).decode().rstrip('=')


def x_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def x_shared(secret, pub):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(pub))


def gcm(key, nonce, plain):
    return nonce + AESGCM(key).encrypt(nonce, plain, None)


def seq(n, start):
    return bytes((start + k) % 256 for k in range(n))


def classic(key):
    sk = SigningKey.from_string(key, curve=SECP256k1)
    pub33 = sk.get_verifying_key().to_string('compressed')
    return sk, '0x' + ripemd160(sha256(pub33)).hex()


def letter_keys(ikm, v):
    okm = hkdf(ikm, b'zel.letters', v, 'keys', 128)
    return {'x25519Secret': okm[:32].hex(), 'x25519Public': x_pub(okm[:32]).hex(),
            'mlkemSeed': okm[32:96].hex(), 'self': okm[96:].hex()}


# The frames of a letter, built from the record format alone.
def frames(letter, stamp_id, at):
    text = b''
    if letter.get('name'):
        text += letter['name'].encode() + b'\x1e'
    subject = letter['subject']
    for c in '\x00\x1f\x1e':
        subject = subject.replace(c, ' ')
    text += subject.encode() + b'\x1f' + letter['body'].replace('\x00', '').encode()
    re = bytes.fromhex(letter['re']) if letter.get('re') else b''
    first = 326 - len(re)
    count = 1 if len(text) <= first else 1 + -(-(len(text) - first) // 326)
    flags = (1 if re else 0) | (2 if letter.get('name') else 0) | (4 if letter.get('invite') else 0)
    out, pos = [], 0
    for i in range(count):
        head = stamp_id + bytes([i, count]) + at.to_bytes(6, 'little') + bytes([flags if i == 0 else 0])
        n = first if i == 0 else 326
        body = (re if i == 0 else b'') + text[pos:pos + n]
        pos += n
        out.append((head + body).ljust(343, b'\x00'))
    return out


def main():
    key_a = seq(32, 0x41)
    secret_a = seq(32, 0x90)
    key_b = seq(32, 0x17)
    sk_a, addr_a = classic(key_a)
    _, addr_b = classic(key_b)
    out = {'keyA': '0x' + key_a.hex(), 'secretA': '0x' + secret_a.hex(), 'keyB': '0x' + key_b.hex(),
           'addressA': addr_a, 'addressB': addr_b}
    out['keys2'] = letter_keys(key_a, 2)
    out['keys3'] = letter_keys(secret_a, 3)
    out['diary2'] = hkdf(key_a, b'zel.letters', 2, 'diary', 32).hex()
    out['diary3'] = hkdf(secret_a, b'zel.letters', 3, 'diary', 32).hex()

    # An opening from A to B: the one-off key, B's letterbox key and a stand-in K.
    b_keys = letter_keys(key_b, 2)
    one_off = seq(32, 0xc3)
    X = x_shared(one_off, bytes.fromhex(b_keys['x25519Public']))
    K = seq(32, 0x5a)
    conv_id = b64u(seq(8, 0xe0))
    self2 = bytes.fromhex(out['keys2']['self'])
    secret2 = hkdf(X + K, conv_id.encode(), 2, 'conversation %s %s' % (addr_a, addr_b), 32)
    secret3 = hkdf(X + K, conv_id.encode(), 3, 'conversation %s %s' % (addr_a, addr_b), 32)
    self_nonce = seq(12, 0x70)
    out['opening'] = {
        'oneOff': one_off.hex(), 'oneOffPublic': x_pub(one_off).hex(), 'theirPublic': b_keys['x25519Public'],
        'X': X.hex(), 'K': K.hex(), 'id': conv_id,
        'tag2': hkdf(X, None, 2, 'opening tag', 9).hex(), 'tag3': hkdf(X + K, None, 3, 'opening tag', 9).hex(),
        'secret2': secret2.hex(), 'secret3': secret3.hex(),
        'selfNonce': self_nonce.hex(),
        'selfPart': gcm(self2, self_nonce, secret2 + bytes.fromhex(addr_b[2:])).hex(),
    }

    # Notes of a two-frame answer with a name, and a one-frame letter.
    S = seq(32, 0x33)
    note_key = hkdf(S, None, 2, 'note', 32)
    stamp_id, at = seq(8, 0xa8), 1_700_000_123_456
    notes = []
    for letter in [
        {'subject': 'Tea\x1fat\x1efour', 'body': 'Bring \x1fthe\x1e cups. ' * 20, 'name': 'alice-2', 're': '0123456789abcdef'},
        {'subject': '', 'body': 'short'},
    ]:
        nonces, uris = [], []
        for i, f in enumerate(frames(letter, stamp_id, at)):
            nonce = seq(12, 16 * i + len(notes))
            nonces.append(nonce.hex())
            uris.append('ln2.' + b64u(hkdf(S, nonce, 2, 'note tag', 9)) + '.' + b64u(gcm(note_key, nonce, f)))
        notes.append({'letter': letter, 'nonces': nonces, 'uris': uris})
    out['notes'] = {'secret': S.hex(), 'noteKey': note_key.hex(), 'stampId': stamp_id.hex(), 'at': at,
                    'noteTag': hkdf(S, seq(12, 0), 2, 'note tag', 9).hex(), 'tagNonce': seq(12, 0).hex(),
                    'letters': notes}

    # A live letter said by A in the conversation (id, S).
    live_letter = {'subject': 'Now', 'body': 'Look outside.'}
    payload = bytes([1])
    for f in frames(live_letter, stamp_id, at):
        f = f.rstrip(b'\x00')
        payload += struct.pack('<H', len(f)) + f
    T = sha256(b'ZEL_LETTER_LIVE_V1')
    B = hkdf(S, None, 2, 'live bind', 32)
    digest = sha256(sha256(sha256(T + T + B + sha256(conv_id.encode()) + sha256(payload))))
    sig = sk_a.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_string_canonize)
    pub = sk_a.get_verifying_key().to_string()
    cands = VerifyingKey.from_public_key_recovery_with_digest(sig, digest, SECP256k1, hashfunc=hashlib.sha256,
                                                              sigdecode=sigdecode_string)
    rec = [c.to_string() for c in cands].index(pub)
    nonce = seq(12, 0xb0)
    live_key = hkdf(S, None, 2, 'live', 32)
    sealed = hkdf(S, nonce, 2, 'live tag', 9) + gcm(live_key, nonce, sig + bytes([rec]) + payload)
    message = struct.pack('<H', len(sealed)) + sealed
    letter_id = seq(6, 0xd0)
    runs = [message[i:i + 184] for i in range(0, len(message), 184)]
    filler = seq(184 - len(runs[-1]), 0x20)
    pieces = [b64u(letter_id + bytes([i, len(runs)]) + r + (filler if i == len(runs) - 1 else b''))
              for i, r in enumerate(runs)]
    out['live'] = {'id': conv_id, 'secret': S.hex(), 'letter': live_letter, 'stampId': stamp_id.hex(), 'at': at,
                   'payload': payload.hex(), 'bind': B.hex(), 'digest': digest.hex(), 'signature': sig.hex(),
                   'recovery': rec, 'liveKey': live_key.hex(), 'nonce': nonce.hex(), 'letterId': letter_id.hex(),
                   'filler': filler.hex(), 'pieces': pieces}
    with open(os.path.join(HERE, 'letters-vectors.json'), 'w') as f:
        json.dump(out, f, indent=2, sort_keys=True)
        f.write('\n')


main()
