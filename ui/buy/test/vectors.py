#!/usr/bin/python3
"""Writes vectors.json: known answers for the buying module's hashes and signatures, computed
here with pycryptodome's Keccak-256 and python-ecdsa, apart from the JavaScript libraries under
test: the canonical text and hash of market objects, the EIP-712 digests of an order and of a
USDC permit, an EIP-191 message hash, the proof of a ZEL address, and their signatures.
Usage: /usr/bin/python3 vectors.py  (rewrites vectors.json beside this file)."""
import hashlib, json, os
from Cryptodome.Hash import keccak, RIPEMD160
from ecdsa import SigningKey, VerifyingKey, SECP256k1
from ecdsa.util import sigencode_string_canonize

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = json.load(open(os.path.join(HERE, '..', '..', '..', 'settings', 'settings.json')))
MARKET = SETTINGS['network']['test']['market']


def k256(b):
    h = keccak.new(digest_bits=256)
    h.update(b)
    return h.digest()


def canonical(v):
    if isinstance(v, list):
        return '[' + ','.join(canonical(x) for x in v) + ']'
    if isinstance(v, dict):
        keys = sorted(k for k in v if k != 'objectHash')
        return '{' + ','.join(json.dumps(k) + ':' + canonical(v[k]) for k in keys) + '}'
    return json.dumps(v, ensure_ascii=False, separators=(',', ':'))


KEY = bytes.fromhex('4c' * 32)
SK = SigningKey.from_string(KEY, curve=SECP256k1)
PUB = SK.get_verifying_key().to_string()  # 64 bytes, x and y
ETH = k256(PUB)[12:]
PUB33 = bytes([2 + (PUB[63] & 1)]) + PUB[:32]
ZEL = RIPEMD160.new(hashlib.sha256(PUB33).digest()).digest()


def sign(digest):
    """Low-S RFC 6979 signature as r, s and 27 plus the recovery bit."""
    rs = SK.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_string_canonize)
    for rec, vk in enumerate(VerifyingKey.from_public_key_recovery_with_digest(rs, digest, SECP256k1, hashfunc=hashlib.sha256)):
        if vk.to_string() == PUB:
            # python-ecdsa lists the candidates in the order of the recovery id
            return rs, rec
    raise SystemExit('no recovery id')


def word_uint(n):
    return n.to_bytes(32, 'big')


def word_addr(a):
    return bytes(12) + bytes.fromhex(a[2:])


def type_hash(text):
    return k256(text.encode())


def domain_separator(name, version, chain, contract):
    th = type_hash('EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)')
    return k256(th + k256(name.encode()) + k256(version.encode()) + word_uint(chain) + word_addr(contract))


ORDER_FIELDS = [('buyer', 'address'), ('sellerUsdcRecipient', 'address'), ('sellerZelScriptHash', 'bytes32'),
                ('zelGenesisHash', 'bytes32'), ('tradeIntentHash', 'bytes32'), ('zelAmount', 'uint256'),
                ('usdc', 'address'), ('usdcAmount', 'uint256'), ('minConfirmations', 'uint256'),
                ('zelMaxTarget', 'uint256'), ('executorFeeAmount', 'uint256'), ('validAfter', 'uint64'),
                ('validBefore', 'uint64'), ('nonce', 'bytes32')]
PERMIT_FIELDS = [('owner', 'address'), ('spender', 'address'), ('value', 'uint256'), ('nonce', 'uint256'), ('deadline', 'uint256')]


def struct_hash(name, fields, msg):
    th = type_hash(name + '(' + ','.join(t + ' ' + n for n, t in fields) + ')')
    out = th
    for n, t in fields:
        v = msg[n]
        if t == 'address':
            out += word_addr(v)
        elif t == 'bytes32':
            out += bytes.fromhex(v[2:])
        else:
            out += word_uint(int(v))
    return k256(out)


def typed_digest(ds, sh):
    return k256(b'\x19\x01' + ds + sh)


def hex0x(b):
    return '0x' + b.hex()


objects = [
    {'b': 1, 'a': [True, None], 'objectHash': 'x'},
    {'objectType': 'offer', 'namespace': 'pexa:zel-usdc', 'createdAt': 1766000000000, 'references': [],
     'payload': {'poolUsdc': '1000000000', 'spreadBps': '25', 'marketMaker': '0xAbC0000000000000000000000000000000000001',
                 'note': 'caf\u00e9 \u2014 "quoted" \\ back', 'Zeta': 0, 'alpha': -1.5}},
]
canon = [{'object': o, 'text': canonical(o), 'hash': hex0x(k256(canonical(o).encode()))} for o in objects]

order = {
    'buyer': hex0x(ETH),
    'sellerUsdcRecipient': '0x00000000000000000000000000000000000000aa',
    'sellerZelScriptHash': hex0x(ZEL + bytes(12)),
    'zelGenesisHash': '0x' + '77' * 32,
    'tradeIntentHash': '0x' + '12' * 32,
    'zelAmount': '9900990099',
    'usdc': MARKET['usdc'].lower(),
    'usdcAmount': '10000000',
    'minConfirmations': '20',
    'zelMaxTarget': str((0x7fffff << (8 * (0x20 - 3))) * 4 // 3),
    'executorFeeAmount': '100000',
    'validAfter': '1765999880',
    'validBefore': '1766010800',
    'nonce': '0x' + '5a' * 32,
}
order_ds = domain_separator('PEXA ZEL/USDC', '4', 1, MARKET['settlement'].lower())
order_sh = struct_hash('ZelUsdcAuthorization', ORDER_FIELDS, order)
order_digest = typed_digest(order_ds, order_sh)
rs, rec = sign(order_digest)
order_sig = hex0x(rs + bytes([27 + rec]))

permit = {'owner': hex0x(ETH), 'spender': MARKET['settlement'].lower(), 'value': '10100000', 'nonce': '3', 'deadline': '1766000300'}
permit_ds = domain_separator('USD Coin', '2', 1, MARKET['usdc'].lower())
permit_digest = typed_digest(permit_ds, struct_hash('Permit', PERMIT_FIELDS, permit))
rs, rec = sign(permit_digest)
permit_sig = hex0x(rs + bytes([27 + rec]))

raw = k256(b'some object')
eip191 = k256(b'\x19Ethereum Signed Message:\n32' + raw)
rs, rec = sign(eip191)
eip191_sig = hex0x(rs + bytes([27 + rec]))

proof_digest = k256(b'PEXA ZEL/USDC: I control this ZEL address for trade ' + order_digest)
rs, rec = sign(proof_digest)

out = {
    'key': hex0x(KEY),
    'ethAddress': hex0x(ETH),
    'zelAddress': hex0x(ZEL),
    'settlement': MARKET['settlement'],
    'usdc': MARKET['usdc'],
    'canonical': canon,
    'order': {'message': order, 'domainSeparator': hex0x(order_ds), 'structHash': hex0x(order_sh),
              'digest': hex0x(order_digest), 'signature': order_sig},
    'permit': {'name': 'USD Coin', 'version': '2', 'message': permit, 'digest': hex0x(permit_digest), 'signature': permit_sig},
    'eip191': {'raw': hex0x(raw), 'digest': hex0x(eip191), 'signature': eip191_sig},
    'proof': {'authHash': hex0x(order_digest), 'digest': hex0x(proof_digest), 'pubKey': hex0x(PUB),
              'sig': hex0x(rs + bytes([27 + rec]))},
}
with open(os.path.join(HERE, 'vectors.json'), 'w') as f:
    json.dump(out, f, indent=2)
    f.write('\n')
