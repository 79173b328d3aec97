"""What the tree checks share: the command line, and a self-test that plants files in a
temporary tree and counts the faults a check finds in each."""
import os
import sys
import tempfile


def self_test(violations, cases):
    """`cases`: a path from the tree's root -> (its text, how many faults it holds).
    Prints each path where the check found another count; 1 when there is any."""
    with tempfile.TemporaryDirectory() as root:
        for rel, (text, _) in cases.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        found = violations(root)
    wrong = []
    for rel, (_, want) in cases.items():
        got = sum(1 for v in found if v.startswith(rel + ':'))
        if got != want:
            wrong.append(f'{rel}: {got} faults, expected {want}')
    for w in wrong:
        print(w)
    return 1 if wrong else 0


def main(violations, cases, kind):
    """`check.py [ROOT]` checks the tree at ROOT (default: this checkout); `--self-test` plants `cases`."""
    if sys.argv[1:] == ['--self-test']:
        return self_test(violations, cases)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = violations(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} {kind} fault(s)')
    return 1 if faults else 0
