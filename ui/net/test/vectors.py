#!/usr/bin/python3
"""Writes vectors.json: known answers for the transaction and key modules, computed here with
hashlib, python-ecdsa and pycryptodome, apart from the JavaScript libraries under test.
Usage: /usr/bin/python3 vectors.py (Debian's, which has python3-ecdsa)  (rewrites vectors.json beside this file)."""
import hashlib, hmac, json, os, struct
from ecdsa import SigningKey, SECP256k1
from ecdsa.util import sigencode_string_canonize

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = json.load(open(os.path.join(HERE, '..', '..', '..', 'settings', 'settings.json')))


def sha256(b):
    return hashlib.sha256(b).digest()


def ripemd160(b):
    try:
        return hashlib.new('ripemd160', b).digest()
    except ValueError:
        from Cryptodome.Hash import RIPEMD160
        return RIPEMD160.new(b).digest()


def hkdf(ikm, salt, info, n):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def text(s):
    b = s.encode('utf-8')
    return struct.pack('<Q', len(b)) + b


def encode(tx, stripped=False):
    out = struct.pack('<I', tx['version']) + struct.pack('<Q', len(tx['inputs']))
    for i in tx['inputs']:
        s = b'' if stripped else bytes.fromhex(i['scriptSig'])
        out += bytes.fromhex(i['txid'][2:]) + struct.pack('<I', i['vout']) + struct.pack('<Q', len(s)) + s
    out += struct.pack('<Q', len(tx['outputs']))
    for o in tx['outputs']:
        out += struct.pack('<Q', int(o['value'])) + bytes.fromhex(o['addr20'][2:])
    out += struct.pack('<I', tx['locktime'])
    app = tx['app']
    if app['kind'] == 'none':
        out += struct.pack('<I', 0)
    elif app['kind'] == 'propose':
        out += struct.pack('<I', 1) + text(app['domain']) + bytes.fromhex(app['payloadHash'][2:]) + text(app['uri'])
        out += struct.pack('<Q', int(app['expiresEpoch']))
    else:
        out += struct.pack('<I', 2) + bytes.fromhex(app['proposalId'][2:]) + struct.pack('<II', app['score'], app['confidence'])
    return out


def sig_hash(stripped, net_id):
    h = sha256(b'ZEL_SIG_V1')
    t = sha256(h + h + stripped + net_id)
    return sha256(sha256(t))


def seq(n, start):
    return bytes((start + k) % 256 for k in range(n))


def main():
    key = bytes.fromhex('1f' * 31 + '01')
    sk = SigningKey.from_string(key, curve=SECP256k1)
    pub33 = sk.get_verifying_key().to_string('compressed')
    address = '0x' + ripemd160(sha256(pub33)).hex()
    zero_in = {'txid': '0x' + seq(32, 7).hex(), 'vout': 1, 'scriptSig': ''}
    cases = [
        ('payment', {
            'version': 1, 'inputs': [zero_in, {'txid': '0x' + seq(32, 200).hex(), 'vout': 4294967295, 'scriptSig': ''}],
            'outputs': [{'value': str(2**64 - 1), 'addr20': '0x' + seq(20, 1).hex()},
                        {'value': str(2**53 + 1), 'addr20': address}],
            'locktime': 0, 'app': {'kind': 'none'}}),
        ('propose', {
            'version': 1, 'inputs': [zero_in], 'outputs': [{'value': '0', 'addr20': address}], 'locktime': 0,
            'app': {'kind': 'propose', 'domain': 'zel.keep', 'payloadHash': '0x' + sha256(sha256('bafyé'.encode())).hex(),
                    'uri': 'bafyé — ünïcode', 'expiresEpoch': str(10_000_000 + 1234)}}),
        ('attest', {
            'version': 1, 'inputs': [zero_in], 'outputs': [{'value': '123456789', 'addr20': address}], 'locktime': 7,
            'app': {'kind': 'attest', 'proposalId': '0x' + seq(32, 90).hex(), 'score': 5, 'confidence': 1}}),
    ]
    out = {'network': SETTINGS['network']['test']['networkId'], 'key': '0x' + key.hex(), 'pub33': pub33.hex(),
           'address': address, 'txs': []}
    net_id = bytes.fromhex(out['network'][2:])
    for name, tx in cases:
        stripped = encode(tx, True)
        digest = sig_hash(stripped, net_id)
        sig = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_string_canonize)
        script = bytes([64]) + sig + bytes([33]) + pub33
        signed = dict(tx, inputs=[dict(i, scriptSig=script.hex()) for i in tx['inputs']])
        out['txs'].append({'name': name, 'tx': tx, 'stripped': stripped.hex(),
                           'txid': '0x' + sha256(sha256(stripped)).hex(), 'sigHash': digest.hex(),
                           'scriptSig': script.hex(), 'signed': encode(signed).hex()})

    secret = bytes.fromhex('a5' * 16 + '5a' * 16)
    out['hkdf'] = {'secret': '0x' + secret.hex(),
                   'seed': hkdf(secret, b'zel.sign', b'zel.sign/v1 slh-dsa-sha2-128s', 48).hex()}
    out['rfc5869'] = [
        {'ikm': '0b' * 22, 'salt': '000102030405060708090a0b0c', 'info': 'f0f1f2f3f4f5f6f7f8f9', 'length': 42,
         'okm': '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865'},
        {'ikm': bytes(range(0x00, 0x50)).hex(), 'salt': bytes(range(0x60, 0xb0)).hex(),
         'info': bytes(range(0xb0, 0x100)).hex(), 'length': 82,
         'okm': 'b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09'
                'da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87'},
        {'ikm': '0b' * 22, 'salt': '', 'info': '', 'length': 42,
         'okm': '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8'},
    ]
    for v in out['rfc5869']:  # the RFC's answers, checked against this script's own HKDF
        assert hkdf(bytes.fromhex(v['ikm']), bytes.fromhex(v['salt']), bytes.fromhex(v['info']), v['length']).hex() == v['okm']

    pub = seq(32, 33)
    k = sha256(b'ZEL/key/v1')
    out['keys'] = {'pqPublicKey': pub.hex(), 'commitment': sha256(k + k + b'\x01' + pub).hex(),
                   'newAddress': '0x' + ripemd160(sha256(b'\x01' + pub)).hex()}
    with open(os.path.join(HERE, 'vectors.json'), 'w') as f:
        json.dump(out, f, indent=2, sort_keys=True)
        f.write('\n')


if __name__ == '__main__':
    main()
