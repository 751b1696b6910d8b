// The numbers of the report and the results files, written without printf and exactly in the
// forms they have always had: fixed decimals as "%.*f" writes them (the text report), the
// shortest form that reads back to the same double (the CSV files) and the JSON form.
#ifndef VELMORA_REPORT_NUMBER_TEXT_H_
#define VELMORA_REPORT_NUMBER_TEXT_H_

#include <string>

// Room enough for any number that WriteFixed writes (a double's integer part has at most 309
// digits), and for any that WriteShortest or WriteJsonNumber writes.
constexpr int kFixedMax = 400;
constexpr int kShortestMax = 32;

// Writes _value with _precision decimals as "%.*f" writes it, at most kFixedMax characters;
// returns the end.
char* WriteFixed(char* _dst, double _value, int _precision);

// Appends _value with _precision decimals exactly as printf's "%.*f" writes it, only faster.
void AppendFixed(std::string* _out, double _value, int _precision);

// Writes the shortest decimal form that reads back to the same double, as std::to_chars writes
// it ("0.1", "1e+22", "-0", "inf", "nan"); at most kShortestMax characters; returns the end.
char* WriteShortest(char* _dst, double _value);

// Writes _value as the JSON results write a number: the form of nlohmann::json's compact dump
// ("2.0", "0.0625", "1e-05", "1.5e+300", "-0.0"), and "null" for a value that is not finite; at
// most kShortestMax characters; returns the end.
char* WriteJsonNumber(char* _dst, double _value);

#endif  // VELMORA_REPORT_NUMBER_TEXT_H_
