"""Runs one shard of a test module, so that a long module runs as several ctest tests side by side:
   python3 -m run_shard MODULE K N    (shard K of N, from 0)
The module's tests are taken in the order of their ids and dealt out in turn; a class that sets
itself up once (setUpClass) goes whole to one shard, so its fixture is still made once."""
import sys
import unittest


def units(suite):
    """The module's tests as units to deal out: a test, or every test of a class with a fixture."""
    by_class = {}
    for test in flatten(suite):
        cls = type(test)
        key = cls.__qualname__ if "setUpClass" in vars_of_bases(cls) else test.id()
        by_class.setdefault(key, []).append(test)
    return [by_class[key] for key in sorted(by_class)]


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def vars_of_bases(cls):
    """The names the class and its bases define, unittest.TestCase's own left out."""
    names = set()
    for base in cls.__mro__:
        if base not in (unittest.TestCase, object):
            names.update(vars(base))
    return names


def main(argv):
    module, k, n = argv[1], int(argv[2]), int(argv[3])
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    if isinstance(suite, unittest.loader._FailedTest) or not suite.countTestCases():
        print("run_shard: no tests in %s" % module, file=sys.stderr)
        return 1
    mine = unittest.TestSuite(test for i, unit in enumerate(units(suite)) if i % n == k for test in unit)
    result = unittest.TextTestRunner(verbosity=2).run(mine)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
