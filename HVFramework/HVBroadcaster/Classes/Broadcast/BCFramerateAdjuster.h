#pragma once
// Thins captured pictures down to the frame rate of the configuration in force: a fractional
// credit is carried from call to call and a picture is encoded whenever a whole one is earned.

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

    // Diagnostic: output 50 against input 30 over 60 pictures, the indexes encoded printed one a line.
    static void test();

private:
    double outputFramerate_ = 0;
    double remainder_ = 0;
};
