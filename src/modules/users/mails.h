// The mails of the sign-in and password flows: one-time codes and the forgotten-password link.
#pragma once

#include <string>

#include "platform/mail/mail.h"

namespace users {

inline constexpr const char* kOtpSubject = "[LINTARA] Permintaan OTP";
inline constexpr const char* kForgotPasswordSubject = "[LINTARA] Forgot Password";

// Message bodies. The addressee name is HTML-escaped; the code and the link go in as they are.
std::string LoginOtpBody(const std::string& name, const std::string& code);
std::string RegistrationOtpBody(const std::string& name, const std::string& code);
std::string ForgotPasswordBody(const std::string& link);

// Compose and send the three messages; failures as mail::SmtpConfig::SendEmail.
void SendLoginOtp(const mail::SmtpConfig& smtp, const std::string& name, const std::string& email,
                  const std::string& code);
void SendRegistrationOtp(const mail::SmtpConfig& smtp, const std::string& name,
                         const std::string& email, const std::string& code);
void SendForgotPassword(const mail::SmtpConfig& smtp, const std::string& fullname,
                        const std::string& email, const std::string& link);

}  // namespace users
