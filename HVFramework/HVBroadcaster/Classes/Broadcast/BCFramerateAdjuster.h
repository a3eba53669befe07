#pragma once
// Thins captured pictures down to the frame rate of the configuration in force: a fractional
// credit is carried from call to call and a picture is encoded whenever a whole one is earned.

#include <algorithm>

// The input rate the broadcaster names to the adjuster for every picture, whatever the pictures'
// real rate: the output rate is a share of that, not a rate of its own.
inline constexpr double kBCNamedInputFramerate = 25.0;

class BCFramerateAdjuster {
public:
    explicit BCFramerateAdjuster(double outputFramerate = 0) : outputFramerate_(outputFramerate) {}

    double outputFramerate() const { return outputFramerate_; }
    void setOutputFramerate(double framerate)
    {
        outputFramerate_ = framerate;
        remainder_ = 0;
    }
    double remainder() const { return remainder_; }

    bool shouldEncodeFrame(double inputFramerate);
    // The frames a second a stream carries when pictures really come at pictureRate and each is
    // offered with kBCNamedInputFramerate: all of them while the output rate is at or above the
    // named input, else that share of them (the log tells this, not the configuration's number).
    double streamFramerate(double pictureRate) const
    {
        return pictureRate * std::min(1.0, outputFramerate_ / kBCNamedInputFramerate);
    }

    // Diagnostic: output 50 against input 30 over 60 pictures, the indexes encoded printed one a line.
    static void test();

private:
    double outputFramerate_ = 0;
    double remainder_ = 0;
};
