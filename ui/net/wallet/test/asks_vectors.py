#!/usr/bin/python3
"""Writes asks_vectors.json: known answers for the market proof and the live channel's digests and
signatures, computed here with hashlib, pycryptodome's Keccak and python-ecdsa, apart from the
JavaScript libraries under test. The proof's recovery id is found by recovering the public key
from r and s with the curve arithmetic below, not taken from any signing library.
Usage: /usr/bin/python3 asks_vectors.py  (rewrites asks_vectors.json beside this file)."""
import hashlib, json, os, struct
from Cryptodome.Hash import keccak
from ecdsa import SigningKey, SECP256k1
from ecdsa.ellipticcurve import Point
from ecdsa.util import sigencode_string_canonize
from vectors import sha256, ripemd160

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = json.load(open(os.path.join(HERE, '..', '..', '..', '..', 'settings', 'settings.json')))
CURVE = SECP256k1.curve
G = SECP256k1.generator
N = SECP256k1.order
P = CURVE.p()


def keccak256(b):
    return keccak.new(digest_bits=256, data=b).digest()


def recover(digest, r, s, recid):
    """Q = r^-1 (sR - eG), R the point with x = r (+ n when recid & 2) and y of parity recid & 1."""
    x = r + (N if recid & 2 else 0)
    if x >= P:
        return None
    alpha = (pow(x, 3, P) + 7) % P
    y = pow(alpha, (P + 1) // 4, P)
    if y * y % P != alpha:
        return None
    if y % 2 != recid & 1:
        y = P - y
    R = Point(CURVE, x, y, N)
    e = int.from_bytes(digest, 'big') % N
    rinv = pow(r, -1, N)
    Q = (R * s + G * ((-e) % N)) * rinv
    return Q


def proof(key, auth):
    sk = SigningKey.from_string(key, curve=SECP256k1)
    digest = keccak256(b'PEXA ZEL/USDC: I control this ZEL address for trade ' + auth)
    sig = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_string_canonize)
    r, s = int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')
    assert s <= N // 2
    pub = sk.get_verifying_key().pubkey.point
    recid = next(i for i in range(4) if (q := recover(digest, r, s, i)) is not None and q.x() == pub.x() and q.y() == pub.y())
    pub64 = pub.x().to_bytes(32, 'big') + pub.y().to_bytes(32, 'big')
    return {'key': '0x' + key.hex(), 'authHash': '0x' + auth.hex(), 'message': digest.hex(),
            'pubKey': '0x' + pub64.hex(), 'sig': '0x' + (sig + bytes([27 + recid])).hex()}


def u64(n):
    return struct.pack('<Q', n)


def field(b):
    return u64(len(b)) + b


def tagged(tag, payload):
    h = sha256(tag)
    return sha256(h + h + payload)


def main():
    net = bytes.fromhex(SETTINGS['network']['test']['networkId'][2:])
    out = {'network': SETTINGS['network']['test']['networkId'], 'proofs': []}
    for i, (key, auth) in enumerate([(bytes.fromhex('1f' * 31 + '01'), bytes(range(32))),
                                     (bytes.fromhex('7e' * 32), sha256(b'trade')),
                                     (bytes.fromhex('02' * 32), bytes(32)),
                                     (sha256(bytes([0])), sha256(bytes([50]))),
                                     (sha256(bytes([3])), sha256(bytes([53])))]):
        out['proofs'].append(proof(key, auth))
    assert {p['sig'][-2:] for p in out['proofs']} == {'1b', '1c'}, 'both recovery ids are covered'

    speaker = SigningKey.from_string(bytes.fromhex('33' * 32), curve=SECP256k1)
    granter = SigningKey.from_string(bytes.fromhex('44' * 32), curve=SECP256k1)
    spub = speaker.get_verifying_key().to_string('compressed')
    gpub = granter.get_verifying_key().to_string('compressed')
    topic, at, text, until = 'zel.letters.live', 1_765_000_000_123, 'héllo, live', 1_765_086_400
    mdigest = sha256(sha256(tagged(b'ZEL_LIVE_V1', field(topic.encode()) + u64(at) + field(text.encode()) + net)))
    gdigest = sha256(sha256(tagged(b'ZEL_LIVE_GRANT_V1', field(topic.encode()) + spub + u64(until) + net)))
    sign = lambda sk, d: sk.sign_digest_deterministic(d, hashfunc=hashlib.sha256, sigencode=sigencode_string_canonize).hex()
    out['live'] = {
        'speakerKey': '0x' + '33' * 32, 'granterKey': '0x' + '44' * 32, 'topic': topic, 'at': at, 'text': text,
        'until': until, 'messageDigest': mdigest.hex(), 'grantDigest': gdigest.hex(),
        'message': {'at': at, 'text': text, 'pub': spub.hex(), 'sig': sign(speaker, mdigest)},
        'grant': {'pub': gpub.hex(), 'until': until, 'sig': sign(granter, gdigest)},
        'speakerAddress': '0x' + ripemd160(sha256(spub)).hex(), 'granterAddress': '0x' + ripemd160(sha256(gpub)).hex(),
    }
    with open(os.path.join(HERE, 'asks_vectors.json'), 'w') as f:
        json.dump(out, f, indent=2, sort_keys=True)
        f.write('\n')


if __name__ == '__main__':
    main()
