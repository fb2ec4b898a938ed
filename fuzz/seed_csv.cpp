// Writes the seed corpus of the CSV fuzz target into the directory given as
// its argument: small files of every column kind, quoting, line ends, empty
// lines and malformed records, each under a few option bytes (see fuzz_csv).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: seed_csv DIR\n");
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    const std::vector<std::string> files = {
        "a,b,c\n1,2.5,x\n2,,\"y,\"\"z\"\"\"\n",
        "id,flag,day,ts,t\n1,true,2024-01-05,2024-01-05T10:20:30.5,10:20:30\n-2,false,,,\n",
        "a\r\n1\r\n2\r\n\r\n",
        "a,b\n1,2\n\n\n",
        "x\n007\n+5\n9223372036854775808\n",
        "f\n1e400\n.5\n5.\nNaN\n-inf\n",
        "q\n\"unterminated\n",
        "q,r\n\"x\" ,1\n",
        "s\n\xff\xfe\n",
        "a;b\n1;2\n3;4",
    };
    const unsigned char options[] = {0x01, 0x00, 0x39, 0xc1, 0x43};
    int n = 0;
    for (const auto& f : files)
        for (unsigned char o : options) {
            std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.put(char(o));
            out << f;
        }
    return 0;
}
