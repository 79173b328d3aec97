#!/usr/bin/python3
# Known answers for the record text: canonical JSON (keys in UTF-16 code-unit order, no white
# space), record hashes and name commitments, computed apart from the JavaScript code.
# Usage: python3 records_vectors.py > records_vectors.json
import hashlib, json

def canon(v):
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-16-be'))
        return '{' + ','.join(json.dumps(k, ensure_ascii=False) + ':' + canon(v[k]) for k in keys) + '}'
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    return json.dumps(v, ensure_ascii=False)

def rhash(v):
    return '0x' + hashlib.sha256(canon(v).encode('utf-8')).hexdigest()

values = [
    {'v': 1, 't': 'ncommit', 'commit': '0x' + 'ab' * 32},
    {'v': 1, 't': 'name', 'name': 'alice', 'salt': '00112233445566778899aabbccddeeff'},
    {'v': 1, 't': 'nprofile', 'name': 'bob', 'p': {'url': 'https://example.org/é', 'contenthash': 'ipfs://bafy', 'a.b': 'x'}},
    {'v': 1, 't': 'offer', 'give': {'name': 'carol'}, 'want': {'value': '100000000', 'payto': '0x' + '12' * 20}, 'taker': '0x' + '34' * 20},
    # code-unit order differs from code-point order: U+1F600 (D83D DE00) sorts before U+FFFF
    {'\uffff': 1, '\U0001F600': 2, 'Z': 3, 'a': [1, 'ü', None, True]},
]
commits = [
    ('alice', '00112233445566778899aabbccddeeff', '0x' + 'AB' * 20),
    ('x-y', 'F' * 64, '0x' + '0f' * 20),
]
out = {
    'records': [{'value': v, 'canonical': canon(v), 'hash': rhash(v)} for v in values],
    'commits': [{'name': n, 'salt': s, 'owner': o,
                 'commit': rhash({'t': 'ostrelx:name:commit:v1', 'name': n, 'salt': s, 'owner': o.lower()})}
                for n, s, o in commits],
}
print(json.dumps(out, indent=1, ensure_ascii=False))
