"""Prints the least total cost of each matrix of a file, one line each,
as scipy.optimize.linear_sum_assignment finds it.

The file holds matrices one after another: a line "rows columns", then one
line of values per row."""
import sys

import numpy
from scipy.optimize import linear_sum_assignment


def main(path):
    with open(path) as f:
        tokens = f.read().split()
    at = 0
    while at < len(tokens):
        rows, columns = int(tokens[at]), int(tokens[at + 1])
        at += 2
        values = [float(v) for v in tokens[at:at + rows * columns]]
        at += rows * columns
        costs = numpy.array(values).reshape(rows, columns)
        r, c = linear_sum_assignment(costs)
        print(repr(float(costs[r, c].sum())))


if __name__ == "__main__":
    main(sys.argv[1])
