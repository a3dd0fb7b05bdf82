// The second script: the first one's control and function.
print("sum: " + sum(2, 3));
