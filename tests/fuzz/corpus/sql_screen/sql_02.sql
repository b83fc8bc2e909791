-- comment line
SELECT ticker FROM polygon_tickers